// Reads a recording with @mcap/core, the MCAP format's official TypeScript library, as proof that
// this project's writer keeps to the format: the stream reader walks every record and checks every
// chunk's CRC; the indexed reader starts from the footer, checks the summary's CRC and reaches every
// message through the chunk indexes and message indexes; both must give the same messages, whose
// count per channel must equal the statistics record's and the test's expected counts (EXPECTED
// "-": the statistics record's alone, the counts being checked where the dump is read). The data
// section's CRC is checked here too. Writes each schema and message to DUMP for the protobuf check.
// Usage: node check.mjs FILE EXPECTED.json|- DUMP
import { McapIndexedReader, McapStreamReader } from "@mcap/core";
import { mkdir, readFile, writeFile } from "node:fs/promises";

const [file, expectedFile, dump] = process.argv.slice(2);
const bytes = new Uint8Array(await readFile(file));
const expected = expectedFile === "-" ? undefined : JSON.parse(await readFile(expectedFile, "utf8"));
let failures = 0;
let passes = 0;
function check(condition, what) {
  if (condition) {
    passes++;
  } else {
    failures++;
    console.error(`FAILED: ${what}`);
  }
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(data) {
  let crc = 0xffffffff;
  for (const byte of data) crc = crcTable[(crc ^ byte) & 0xff] ^ (crc >>> 8);
  return (crc ^ 0xffffffff) >>> 0;
}

// Every record, in file order.
const stream = new McapStreamReader({ validateCrcs: true });
stream.append(bytes);
const streamed = [];
const channelsById = new Map();
let dataSectionCrc;
for (let record; (record = stream.nextRecord()); ) {
  if (record.type === "Channel") channelsById.set(record.id, record);
  if (record.type === "Message") streamed.push(record);
  if (record.type === "DataEnd") dataSectionCrc = record.dataSectionCrc;
}
check(stream.done(), "the stream reader reached the end of the file");

// The data section ends where the summary starts, with a data end record of 13 bytes.
const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
const summaryStart = Number(view.getBigUint64(bytes.length - 8 - 20, true));  // the footer's first field
const dataEnd = summaryStart - 13;
check(bytes[dataEnd] === 0x0f, "a data end record precedes the summary");
check(dataSectionCrc === crc32(bytes.subarray(0, dataEnd)), "the data section's CRC is right");

// Through the footer, the summary and the indexes.
const readable = {
  size: async () => BigInt(bytes.length),
  read: async (offset, size) => bytes.subarray(Number(offset), Number(offset + size)),
};
const indexed = await McapIndexedReader.Initialize({ readable });
check(
  indexed.chunkIndexes.length === Number(indexed.statistics.chunkCount) &&
    indexed.chunkIndexes.length > 0,
  "one chunk index for each chunk",
);
const read = [];
for await (const message of indexed.readMessages({ validateCrcs: true })) read.push(message);
check(read.length === streamed.length, "the indexed reader finds every message");
const same = (a, b) =>
  a.channelId === b.channelId &&
  a.sequence === b.sequence &&
  a.logTime === b.logTime &&
  a.publishTime === b.publishTime &&
  Buffer.compare(Buffer.from(a.data), Buffer.from(b.data)) === 0;
check(
  read.every((message, i) => same(message, streamed[i])),
  "the indexed reader's messages equal the stream reader's, in order",
);

const counts = {};
for (const message of read) {
  const topic = indexed.channelsById.get(message.channelId).topic;
  counts[topic] = (counts[topic] ?? 0) + 1;
}
for (const [topic, count] of Object.entries(expected ?? counts)) {
  check(counts[topic] === count, `${topic}: ${counts[topic] ?? 0} messages, expected ${count}`);
  const channel = [...indexed.channelsById.values()].find((c) => c.topic === topic);
  check(
    channel && indexed.statistics.channelMessageCounts.get(channel.id) === BigInt(count),
    `${topic}: the statistics record counts ${count}`,
  );
}
check(
  Object.keys(counts).length === Object.keys(expected ?? counts).length,
  "no channel beyond the expected",
);
check(indexed.statistics.messageCount === BigInt(read.length), "the statistics' message count");

// For the protobuf check: each schema and each message as a file, and what they are.
await mkdir(dump, { recursive: true });
const index = { channels: [] };
for (const [id, schema] of indexed.schemasById) {
  await writeFile(`${dump}/schema-${id}.bin`, schema.data);
}
for (const [id, channel] of indexed.channelsById) {
  const schema = indexed.schemasById.get(channel.schemaId);
  const entry = {
    topic: channel.topic,
    encoding: channel.messageEncoding,
    schema: schema.name,
    schemaEncoding: schema.encoding,
    schemaFile: `schema-${channel.schemaId}.bin`,
    messages: [],
  };
  let n = 0;
  for (const message of read.filter((m) => m.channelId === id)) {
    const name = `message-${id}-${n++}.bin`;
    await writeFile(`${dump}/${name}`, message.data);
    entry.messages.push({
      file: name,
      sequence: message.sequence,
      logTime: message.logTime.toString(),
      publishTime: message.publishTime.toString(),
    });
  }
  index.channels.push(entry);
}
await writeFile(`${dump}/index.json`, JSON.stringify(index, null, 1));

console.log(`@mcap/core: ${read.length} messages, ${JSON.stringify(counts)}`);
console.log(`mcap-check: ${passes} passed, ${failures} failed`);
process.exit(failures === 0 ? 0 : 1);
