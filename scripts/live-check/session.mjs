// A demo run against the sandbox engine, watched live with the protocol's own client
// (tests/live_check_client.cpp serves it): the advertisements (their topics and schemas written to
// DUMP for the checks that follow the run), then a camera, the lidar, a scene update, the
// transforms and the GPS subscribed, every message decoded with the schema its channel advertised
// and stamped with its frame's simulation time, rising; the camera's images equal to those the
// client's callback received (IMAGES/<ns>.rgba); nothing after unsubscribing.
// Usage: node session.mjs ws://127.0.0.1:PORT IMAGES DUMP
import { mkdir, readFile, writeFile } from "node:fs/promises";
import { check, Viewer } from "./viewer.mjs";

const [url, images, dump] = process.argv.slice(2);
const viewer = new Viewer(url);
await viewer.until("server info", () => viewer.serverInfo);
check(JSON.stringify(viewer.serverInfo.capabilities) === '["time"]', "the only capability is time");

const prefixes = ["/car0/camera/", "/car0/lidar/", "/car0/gps/", "/world/ground_truth/"];
const find = (prefix) => [...viewer.channels.values()].find((c) => c.topic.startsWith(prefix));
await viewer.until("the sensors' advertisements",
                   () => prefixes.every(find) && viewer.channel("/tf"), 20000);
const watched = [...prefixes.map(find), viewer.channel("/tf")];
const expected = {
  "/car0/camera/": "foxglove.RawImage",
  "/car0/lidar/": "foxglove.PointCloud",
  "/car0/gps/": "foxglove.LocationFix",
  "/world/ground_truth/": "foxglove.SceneUpdate",
  "/tf": "foxglove.FrameTransform",
};
for (const channel of watched) {
  const schema = Object.entries(expected).find(([p]) => channel.topic.startsWith(p))[1];
  check(channel.schemaName === schema && channel.encoding === "protobuf" &&
        channel.schemaEncoding === "protobuf", `${channel.topic} is ${schema} in protobuf`);
}

const bySubscription = new Map();
for (const channel of watched) bySubscription.set(viewer.client.subscribe(channel.id), channel);
const enough = () => [...bySubscription.keys()].every(
  (id) => viewer.messages.filter((m) => m.subscriptionId === id).length >= 3);
await viewer.until("three messages on each channel", enough, 20000);

// Every message decodes with its channel's schema and carries its frame's simulation time.
const nanoseconds = (time) => BigInt(time.seconds.toString()) * 1000000000n + BigInt(time.nanos ?? 0);
const last = new Map();
let images_checked = 0;
for (const message of viewer.messages) {
  const channel = bySubscription.get(message.subscriptionId);
  check(channel !== undefined, `message of subscription ${message.subscriptionId}`);
  const decoded = viewer.decode(channel, message);
  const previous = last.get(channel.topic) ?? -1n;
  // A frame's transforms share its stamp on /tf; every other watched channel has one message a frame.
  const rises = channel.topic === "/tf" ? message.timestamp >= previous : message.timestamp > previous;
  check(rises, `${channel.topic}: the stamps rise`);
  last.set(channel.topic, message.timestamp);
  const stamp = channel.schemaName === "foxglove.SceneUpdate"
    ? decoded.entities[0]?.timestamp : decoded.timestamp;
  if (stamp) check(nanoseconds(stamp) === message.timestamp, `${channel.topic}: one stamp`);
  if (channel.schemaName === "foxglove.RawImage") {
    check(decoded.encoding === "rgba8" && decoded.step === decoded.width * 4 &&
          decoded.data.length === decoded.width * decoded.height * 4,
          `${channel.topic}: ${decoded.width}x${decoded.height} rgba8`);
    const file = `${images}/${message.timestamp}.rgba`;
    let received;
    for (let i = 0; i < 100 && received === undefined; ++i) {
      received = await readFile(file).catch(() => undefined);
      if (received === undefined) await new Promise((resolve) => setTimeout(resolve, 50));
    }
    check(received !== undefined, `the client received an image stamped ${message.timestamp}`);
    check(Buffer.compare(received, Buffer.from(decoded.data)) === 0,
          `${channel.topic} at ${message.timestamp}: the bytes the client's callback received`);
    ++images_checked;
  } else if (channel.schemaName === "foxglove.PointCloud") {
    check(decoded.point_stride === 12 && decoded.data.length % 12 === 0 && decoded.data.length > 0,
          `${channel.topic}: points of 12 bytes`);
  } else if (channel.schemaName === "foxglove.LocationFix") {
    check(Number.isFinite(decoded.latitude) && Number.isFinite(decoded.longitude),
          `${channel.topic}: a fix`);
  } else if (channel.schemaName === "foxglove.FrameTransform") {
    check(decoded.parent_frame_id !== "" && decoded.child_frame_id !== "",
          `${channel.topic}: a transform between frames`);
  }
}
check(viewer.times.length > 0, "time messages");
// Every transform of a frame arrives, the car's place in the world among them.
const transforms = viewer.messages.filter((m) => bySubscription.get(m.subscriptionId).topic === "/tf")
  .map((m) => viewer.decode(bySubscription.get(m.subscriptionId), m));
check(transforms.some((t) => t.parent_frame_id === "world" && t.child_frame_id === "car0"),
      "/tf: world to car0");
check(transforms.some((t) => t.parent_frame_id === "car0" && t.child_frame_id.startsWith("car0/lidar/")),
      "/tf: car0 to the lidar");

for (const id of bySubscription.keys()) viewer.client.unsubscribe(id);
// What was in flight when the unsubscriptions left may still come; after that, nothing.
await new Promise((resolve) => setTimeout(resolve, 300));
const count = viewer.messages.length;
await new Promise((resolve) => setTimeout(resolve, 1000));
check(viewer.messages.length === count, "no message after unsubscribing");

// The advertisements, for the comparison with `vantrel-recording view` and the published schemas.
await mkdir(`${dump}/schemas`, { recursive: true });
const channels = [];
for (const channel of viewer.channels.values()) {
  const schemaFile = `schemas/${channel.id}.desc`;
  await writeFile(`${dump}/${schemaFile}`, Buffer.from(channel.schema, "base64"));
  channels.push({ topic: channel.topic, schema: channel.schemaName, schemaFile });
}
await writeFile(`${dump}/channels.json`, JSON.stringify(channels, null, 1));
viewer.close();
console.log(`live session: ${count} messages on ${watched.length} channels decoded, ` +
            `${images_checked} camera images equal to the client's, ${channels.length} channels advertised`);
