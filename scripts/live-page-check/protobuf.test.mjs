// The page's protobuf decoder against protoc: messages written in protoc's text format, encoded by
// protoc with the committed visual schemas and the envelope's schema, the descriptor sets made by
// protoc too, and decoded by the page's decoder, which must give back what the text said.
// Usage: node --test scripts/live-page-check/protobuf.test.mjs   (needs protoc)
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { DecodeError, Schema, schemaFromBase64 } from "../../live/page/protobuf.js";

const root = fileURLToPath(new URL("../..", import.meta.url));
const includes = { foxglove: join(root, "record/view/schemas"), vantrel: join(root, "src/proto") };

function descriptorSet(include, file) {
  const dir = mkdtempSync(join(tmpdir(), "vantrel-page-proto-"));
  try {
    const out = join(dir, "set.desc");
    execFileSync("protoc", [`--proto_path=${include}`, "--include_imports", `--descriptor_set_out=${out}`, file]);
    return new Uint8Array(readFileSync(out));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

function encode(include, file, type, text) {
  return new Uint8Array(execFileSync("protoc", [`--proto_path=${include}`, `--encode=${type}`, file], { input: text }));
}

const cases = [
  {
    what: "an image: fixed32 sizes, strings, the pixels as bytes, a nested timestamp",
    include: includes.foxglove, file: "foxglove/RawImage.proto", type: "foxglove.RawImage",
    text: 'timestamp { seconds: 12 nanos: 500000000 } frame_id: "car0/camera/3" width: 2 height: 1 encoding: "rgba8" step: 8 data: "\\001\\002\\003\\377\\004\\005\\006\\377"',
    expect: (m) => {
      assert.deepEqual(m.timestamp, { seconds: 12, nanos: 500000000 });
      assert.equal(m.frame_id, "car0/camera/3");
      assert.equal(m.width, 2);
      assert.equal(m.height, 1);
      assert.equal(m.encoding, "rgba8");
      assert.equal(m.step, 8);
      assert.deepEqual([...m.data], [1, 2, 3, 255, 4, 5, 6, 255]);
    },
  },
  {
    what: "a point cloud: repeated messages, an enum, doubles of a pose",
    include: includes.foxglove, file: "foxglove/PointCloud.proto", type: "foxglove.PointCloud",
    text: 'frame_id: "car0/lidar/4" pose { position { x: -1.25 y: 2.5 z: 1e-3 } orientation { w: 1 } } point_stride: 12 ' +
      'fields { name: "x" offset: 0 type: FLOAT32 } fields { name: "y" offset: 4 type: FLOAT32 } fields { name: "z" offset: 8 type: FLOAT64 }',
    expect: (m) => {
      assert.equal(m.frame_id, "car0/lidar/4");
      assert.deepEqual(m.pose.position, { x: -1.25, y: 2.5, z: 1e-3 });
      assert.deepEqual(m.pose.orientation, { x: 0, y: 0, z: 0, w: 1 });
      assert.equal(m.point_stride, 12);
      assert.deepEqual(m.fields.map((f) => [f.name, f.offset, f.type]), [["x", 0, 7], ["y", 4, 7], ["z", 8, 8]]);
      assert.equal(m.data.length, 0);
      assert.equal(m.timestamp, undefined);
    },
  },
  {
    what: "a line: packed doubles' messages, packed fixed32 indices, a bool, an enum",
    include: includes.foxglove, file: "foxglove/LinePrimitive.proto", type: "foxglove.LinePrimitive",
    text: "type: LINE_LIST thickness: 0.15 scale_invariant: true points { x: 1 } points { x: 2 y: -3 } indices: [0, 1, 4294967295]",
    expect: (m) => {
      assert.equal(m.type, 2);
      assert.equal(m.thickness, 0.15);
      assert.equal(m.scale_invariant, true);
      assert.deepEqual(m.points, [{ x: 1, y: 0, z: 0 }, { x: 2, y: -3, z: 0 }]);
      assert.deepEqual(m.indices, [0, 1, 4294967295]);
      assert.deepEqual(m.colors, []);
    },
  },
  {
    what: "a location: packed repeated doubles, an optional message",
    include: includes.foxglove, file: "foxglove/LocationFix.proto", type: "foxglove.LocationFix",
    text: "latitude: 48.1 longitude: -11.5 position_covariance: [1, 0, 0, 0, 2.5, 0, 0, 0, -3] heading: 0",
    expect: (m) => {
      assert.equal(m.latitude, 48.1);
      assert.equal(m.longitude, -11.5);
      assert.deepEqual(m.position_covariance, [1, 0, 0, 0, 2.5, 0, 0, 0, -3]);
      assert.equal(m.heading, 0);
    },
  },
  {
    what: "a negative int64 (ten bytes on the wire) and an int32 beside it",
    include: includes.foxglove, file: "foxglove/SceneEntity.proto", type: "google.protobuf.Timestamp",
    text: "seconds: -5 nanos: -7",
    expect: (m) => {
      assert.equal(m.seconds, -5);
      assert.equal(m.nanos, -7);
    },
  },
  {
    what: "a scene update: nested entities with cubes, metadata and a deletion",
    include: includes.foxglove, file: "foxglove/SceneUpdate.proto", type: "foxglove.SceneUpdate",
    text: 'deletions { type: ALL } entities { id: "car-2" frame_id: "world" metadata { key: "type" value: "vehicle" } ' +
      "cubes { pose { position { x: 10 y: -2 } } size { x: 4.5 y: 1.8 z: 1.5 } color { r: 0.2 g: 0.5 b: 1 a: 0.6 } } }",
    expect: (m) => {
      assert.equal(m.deletions.length, 1);
      assert.equal(m.deletions[0].type, 1);
      assert.equal(m.entities[0].id, "car-2");
      assert.deepEqual(m.entities[0].metadata, [{ key: "type", value: "vehicle" }]);
      assert.deepEqual(m.entities[0].cubes[0].size, { x: 4.5, y: 1.8, z: 1.5 });
      assert.deepEqual(m.entities[0].cubes[0].color, { r: 0.2, g: 0.5, b: 1, a: 0.6 });
    },
  },
  {
    what: "the engine's envelope: a float, a uint32 and a large report skipped when not asked for",
    include: includes.vantrel, file: "EngineToClientMessage.proto", type: "Vantrel.SDK.EngineToClientMessage",
    text: "simulationTimeInSec: 1.5 frameNumber: 4000000000 registerReport { sensorsOutput { outputSensorID: 7 } }",
    only: { simulationTimeInSec: true, frameNumber: true },
    expect: (m) => {
      assert.deepEqual(m, { simulationTimeInSec: 1.5, frameNumber: 4000000000 });
    },
  },
  {
    what: "the envelope's GPS output picked out of its sensor outputs, the camera's left alone",
    include: includes.vantrel, file: "EngineToClientMessage.proto", type: "Vantrel.SDK.EngineToClientMessage",
    text: "frameNumber: 9 registerReport { sensorsOutput { outputSensorID: 1 rgbCameraOutput { width: 2 height: 1 } } " +
      "sensorsOutput { outputSensorID: 5 gpsOutput { speed: 12.5 Position { x: 100 y: -20.25 } orientation { z: -1.5 } laneNumber: -1 } } }",
    only: { registerReport: { sensorsOutput: { gpsOutput: true } } },
    expect: (m) => {
      assert.deepEqual(Object.keys(m), ["registerReport"]);
      const outputs = m.registerReport.sensorsOutput;
      assert.equal(outputs.length, 2);
      assert.deepEqual(Object.keys(outputs[0]), ["gpsOutput"]);
      assert.equal(outputs[0].gpsOutput, undefined);
      const gps = outputs[1].gpsOutput;
      assert.equal(gps.speed, 12.5);
      assert.deepEqual(gps.Position, { x: 100, y: -20.25, z: 0 });
      assert.equal(gps.orientation.z, -1.5);
      assert.equal(gps.laneNumber, -1);
    },
  },
];

for (const c of cases) {
  test(c.what, () => {
    const schema = new Schema(descriptorSet(c.include, c.file));
    assert.ok(schema.has(c.type), `the descriptor set holds ${c.type}`);
    c.expect(schema.decode(c.type, encode(c.include, c.file, c.type, c.text), c.only));
  });
}

test("the schema as the protocol advertises it: base64 of the descriptor set", () => {
  const set = descriptorSet(includes.foxglove, "foxglove/FrameTransform.proto");
  const schema = schemaFromBase64(Buffer.from(set).toString("base64"));
  const bytes = encode(includes.foxglove, "foxglove/FrameTransform.proto", "foxglove.FrameTransform",
    'parent_frame_id: "world" child_frame_id: "car0" translation { x: 3 } rotation { z: 0.5 w: 0.8660254037844386 }');
  const m = schema.decode("foxglove.FrameTransform", bytes);
  assert.equal(m.parent_frame_id, "world");
  assert.equal(m.child_frame_id, "car0");
  assert.deepEqual(m.translation, { x: 3, y: 0, z: 0 });
  assert.deepEqual(m.rotation, { x: 0, y: 0, z: 0.5, w: 0.8660254037844386 });
});

test("damaged input is refused with a DecodeError, never read past its end", () => {
  const schema = new Schema(descriptorSet(includes.foxglove, "foxglove/RawImage.proto"));
  const whole = encode(includes.foxglove, "foxglove/RawImage.proto", "foxglove.RawImage", 'encoding: "rgb8" data: "abcdef"');
  const damaged = [
    ["cut inside the data", whole.subarray(0, whole.length - 2)],
    ["cut inside a length", Uint8Array.of(0x32, 0x80)],
    ["a varint of eleven bytes", Uint8Array.of(0x10, ...new Array(10).fill(0xff), 0x01)],
    ["wire type 7", Uint8Array.of(0x0f)],
    ["field number 0", Uint8Array.of(0x00, 0x01)],
  ];
  for (const [what, bytes] of damaged) {
    assert.throws(() => schema.decode("foxglove.RawImage", bytes), DecodeError, what);
  }
  assert.throws(() => schema.decode("foxglove.Nothing", whole), DecodeError);
});
