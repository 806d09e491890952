// Protobuf messages decoded by the schema that a channel advertises: a FileDescriptorSet, itself
// protobuf, read here with the same few lines. The page needs no generated code and no library: a
// schema that gains a field still decodes, and a field is found by its name, not by a number
// written down twice.
//
// A decoded message is a plain object keyed by the field names of the schema. Absent fields hold
// their defaults (0, "", false, an empty array, an empty Uint8Array; undefined for a message).
// Bytes are views into the received buffer, never copies. 64-bit integers become Numbers (exact up
// to 2^53, which timestamps and counts stay well below).

// Wire types.
const VARINT = 0;
const I64 = 1;
const LEN = 2;
const I32 = 5;

// Field types of descriptor.proto's FieldDescriptorProto.Type.
const T = {
  DOUBLE: 1, FLOAT: 2, INT64: 3, UINT64: 4, INT32: 5, FIXED64: 6, FIXED32: 7, BOOL: 8,
  STRING: 9, GROUP: 10, MESSAGE: 11, BYTES: 12, UINT32: 13, ENUM: 14, SFIXED32: 15,
  SFIXED64: 16, SINT32: 17, SINT64: 18,
};
const LABEL_REPEATED = 3;

const utf8 = new TextDecoder();

export class DecodeError extends Error {}

// Reads fields one by one from a Uint8Array.
class Reader {
  constructor(bytes) {
    this.bytes = bytes;
    this.view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    this.pos = 0;
  }

  done() {
    return this.pos >= this.bytes.length;
  }

  // A varint: a Number up to 2^53, a BigInt above (a negative int32 or int64 takes ten bytes).
  varint() {
    let result = 0;
    let scale = 1;
    const start = this.pos;
    for (let i = 0; i < 10; ++i) {
      if (this.pos >= this.bytes.length) throw new DecodeError("varint runs past the end");
      const byte = this.bytes[this.pos++];
      result += (byte & 0x7f) * scale;
      if (byte < 0x80) return result <= Number.MAX_SAFE_INTEGER ? result : this.#bigVarint(start);
      scale *= 128;
    }
    throw new DecodeError("varint longer than ten bytes");
  }

  #bigVarint(start) {
    let result = 0n;
    for (let i = start, shift = 0n; i < this.pos; ++i, shift += 7n) {
      result |= BigInt(this.bytes[i] & 0x7f) << shift;
    }
    return BigInt.asUintN(64, result);
  }

  take(length) {
    if (length > this.bytes.length - this.pos) throw new DecodeError("field runs past the end");
    const start = this.pos;
    this.pos += length;
    return start;
  }

  // The next field's number, wire type and where its value lies.
  field() {
    const key = this.varint();
    if (typeof key === "bigint") throw new DecodeError("field number out of range");
    const number = Math.floor(key / 8);
    const wire = key % 8;
    if (number === 0) throw new DecodeError("field number 0");
    switch (wire) {
      case VARINT: return { number, wire, value: this.varint() };
      case I64: return { number, wire, at: this.take(8) };
      case I32: return { number, wire, at: this.take(4) };
      case LEN: {
        const length = this.varint();
        const at = this.take(length);
        return { number, wire, at, length };
      }
      default: throw new DecodeError(`wire type ${wire} not supported`);
    }
  }

  sub(at, length) {
    return this.bytes.subarray(at, at + length);
  }
}

function zigzag(n) {
  if (typeof n === "bigint") return Number((n >> 1n) ^ -(n & 1n));
  return n % 2 === 0 ? n / 2 : -(n + 1) / 2;
}

function signed64(n) {
  return typeof n === "bigint" ? Number(BigInt.asIntN(64, n)) : n;
}

function signed32(n) {
  return Number(BigInt.asIntN(32, BigInt(n)));
}

function unsigned(n) {
  return typeof n === "bigint" ? Number(n) : n;
}

// The value of a scalar field that arrived as `wire`, or undefined when the wire type does not
// suit the field's type.
function scalar(type, wire, f, reader) {
  const v = reader.view;
  switch (type) {
    case T.DOUBLE: return wire === I64 ? v.getFloat64(f.at, true) : undefined;
    case T.FLOAT: return wire === I32 ? v.getFloat32(f.at, true) : undefined;
    case T.FIXED32: return wire === I32 ? v.getUint32(f.at, true) : undefined;
    case T.SFIXED32: return wire === I32 ? v.getInt32(f.at, true) : undefined;
    case T.FIXED64:
      return wire === I64 ? v.getUint32(f.at + 4, true) * 2 ** 32 + v.getUint32(f.at, true) : undefined;
    case T.SFIXED64:
      return wire === I64 ? v.getInt32(f.at + 4, true) * 2 ** 32 + v.getUint32(f.at, true) : undefined;
    case T.INT32: case T.ENUM: return wire === VARINT ? signed32(f.value) : undefined;
    case T.INT64: return wire === VARINT ? signed64(f.value) : undefined;
    case T.UINT32: return wire === VARINT ? Number(BigInt.asUintN(32, BigInt(f.value))) : undefined;
    case T.UINT64: return wire === VARINT ? unsigned(f.value) : undefined;
    case T.SINT32: case T.SINT64: return wire === VARINT ? zigzag(f.value) : undefined;
    case T.BOOL: return wire === VARINT ? f.value != 0 : undefined; // eslint-disable-line eqeqeq
    default: return undefined;
  }
}

// How wide a packed element of a fixed-size type is; 0 for varints.
function packedWidth(type) {
  switch (type) {
    case T.DOUBLE: case T.FIXED64: case T.SFIXED64: return 8;
    case T.FLOAT: case T.FIXED32: case T.SFIXED32: return 4;
    default: return 0;
  }
}

function defaultOf(field) {
  if (field.repeated) return [];
  switch (field.type) {
    case T.STRING: return "";
    case T.BYTES: return new Uint8Array(0);
    case T.BOOL: return false;
    case T.MESSAGE: case T.GROUP: return undefined;
    default: return 0;
  }
}

// descriptor.proto, as far as the decoder reads it: FileDescriptorSet.file = 1;
// FileDescriptorProto.package = 2, message_type = 4; DescriptorProto.name = 1, field = 2,
// nested_type = 3; FieldDescriptorProto.name = 1, number = 3, label = 4, type = 5, type_name = 6.
function readMessageTypes(bytes, scope, types) {
  const reader = new Reader(bytes);
  let name = "";
  const fields = [];
  const nested = [];
  while (!reader.done()) {
    const f = reader.field();
    if (f.wire !== LEN) continue;
    const value = reader.sub(f.at, f.length);
    if (f.number === 1) name = utf8.decode(value);
    else if (f.number === 2) fields.push(readField(value));
    else if (f.number === 3) nested.push(value);
  }
  const fullName = scope ? `${scope}.${name}` : name;
  const byNumber = new Map();
  for (const field of fields) byNumber.set(field.number, field);
  types.set(fullName, { name: fullName, fields, byNumber });
  for (const inner of nested) readMessageTypes(inner, fullName, types);
}

function readField(bytes) {
  const reader = new Reader(bytes);
  const field = { name: "", number: 0, repeated: false, type: 0, typeName: "" };
  while (!reader.done()) {
    const f = reader.field();
    if (f.number === 1 && f.wire === LEN) field.name = utf8.decode(reader.sub(f.at, f.length));
    else if (f.number === 3 && f.wire === VARINT) field.number = f.value;
    else if (f.number === 4 && f.wire === VARINT) field.repeated = f.value === LABEL_REPEATED;
    else if (f.number === 5 && f.wire === VARINT) field.type = f.value;
    else if (f.number === 6 && f.wire === LEN) {
      field.typeName = utf8.decode(reader.sub(f.at, f.length)).replace(/^\./, "");
    }
  }
  return field;
}

// The message types of a FileDescriptorSet, by their full names ("foxglove.RawImage").
export class Schema {
  constructor(descriptorSet) {
    this.types = new Map();
    const reader = new Reader(descriptorSet);
    while (!reader.done()) {
      const file = reader.field();
      if (file.number !== 1 || file.wire !== LEN) continue;
      const fileReader = new Reader(reader.sub(file.at, file.length));
      let pkg = "";
      const messages = [];
      while (!fileReader.done()) {
        const f = fileReader.field();
        if (f.wire !== LEN) continue;
        if (f.number === 2) pkg = utf8.decode(fileReader.sub(f.at, f.length));
        else if (f.number === 4) messages.push(fileReader.sub(f.at, f.length));
      }
      for (const message of messages) readMessageTypes(message, pkg, this.types);
    }
  }

  has(typeName) {
    return this.types.has(typeName);
  }

  // Decodes `bytes` (a Uint8Array) as `typeName`. With `only`, an object that names the fields to
  // decode ({ frameNumber: true, registerReport: { sensorsOutput: { gpsOutput: true } } }: true for
  // the whole field, an object for some fields of a message field), the other fields are skipped
  // without being decoded, so that a large message costs only what is asked of it.
  decode(typeName, bytes, only) {
    const type = this.types.get(typeName);
    if (!type) throw new DecodeError(`the schema has no message ${typeName}`);
    const out = {};
    for (const field of type.fields) {
      if (!only || only[field.name]) out[field.name] = defaultOf(field);
    }
    const reader = new Reader(bytes);
    while (!reader.done()) {
      const f = reader.field();
      const field = type.byNumber.get(f.number);
      if (!field) continue;
      const wanted = only ? only[field.name] : true;
      if (!wanted) continue;
      this.#set(out, field, f, reader, wanted === true ? undefined : wanted);
    }
    return out;
  }

  #set(out, field, f, reader, only) {
    const put = (value) => {
      if (value === undefined) return;
      if (field.repeated) out[field.name].push(value);
      else out[field.name] = value;
    };
    switch (field.type) {
      case T.STRING:
        if (f.wire === LEN) put(utf8.decode(reader.sub(f.at, f.length)));
        return;
      case T.BYTES:
        if (f.wire === LEN) put(reader.sub(f.at, f.length));
        return;
      case T.MESSAGE:
        if (f.wire === LEN) put(this.decode(field.typeName, reader.sub(f.at, f.length), only));
        return;
      case T.GROUP:
        throw new DecodeError(`groups are not supported (${field.name})`);
      default:
        break;
    }
    if (field.repeated && f.wire === LEN) {
      // A packed run of scalars.
      const run = new Reader(reader.sub(f.at, f.length));
      const width = packedWidth(field.type);
      while (!run.done()) {
        let element;
        if (width === 8) element = { wire: I64, at: run.take(8) };
        else if (width === 4) element = { wire: I32, at: run.take(4) };
        else element = { wire: VARINT, value: run.varint() };
        put(scalar(field.type, element.wire, element, run));
      }
      return;
    }
    put(scalar(field.type, f.wire, f, reader));
  }
}

// A channel's schema as the protocol advertises it for the protobuf encoding: base64 of a
// FileDescriptorSet.
export function schemaFromBase64(text) {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; ++i) bytes[i] = binary.charCodeAt(i);
  return new Schema(bytes);
}
