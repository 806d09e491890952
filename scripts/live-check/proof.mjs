// The live server against the protocol's own client, on a server with known content
// (tests/live_proof_server.cpp): server info with the time capability, the advertisement, a
// channel advertised later, messages decoded with the advertised schema and stamped as their
// content says, time messages, a refused publish answered with a status, and no message after
// unsubscribing.
// Usage: node proof.mjs ws://127.0.0.1:PORT
import { check, Viewer } from "./viewer.mjs";

const viewer = new Viewer(process.argv[2]);
await viewer.until("server info", () => viewer.serverInfo);
check(JSON.stringify(viewer.serverInfo.capabilities) === '["time"]', "the only capability is time");
await viewer.until("the clock's advertisement", () => viewer.channel("/proof/clock"));
const clock = viewer.channel("/proof/clock");
check(clock.encoding === "protobuf" && clock.schemaEncoding === "protobuf" &&
      clock.schemaName === "google.protobuf.Timestamp", "the clock's channel is protobuf");

const subscription = viewer.client.subscribe(clock.id);
await viewer.until("ten messages", () => viewer.messages.length >= 10);
await viewer.until("the later channel", () => viewer.channel("/proof/later"));
let last = 0n;
for (const message of viewer.messages) {
  check(message.subscriptionId === subscription, "messages of the subscription");
  const decoded = viewer.decode(clock, message);
  const seconds = BigInt(decoded.seconds.toString());
  check(message.timestamp === seconds * 1000000000n, `stamped ${message.timestamp}, holds ${seconds} s`);
  check(message.timestamp > last, "the stamps rise");
  last = message.timestamp;
}
check(viewer.times.length > 0 && viewer.times.every((t, i) => i === 0 || t > viewer.times[i - 1]),
      "time messages, rising");

// A client that tries to publish is told that the server does not take it.
viewer.client.advertise({ topic: "/mine", encoding: "json", schemaName: "x" });
await viewer.until("the refusal", () => viewer.statuses.length > 0);
check(viewer.statuses[0].level === 2 &&
      viewer.statuses[0].message === "publishing is not offered: the server has no clientPublish",
      `the refusal's text: ${JSON.stringify(viewer.statuses[0])}`);

viewer.client.unsubscribe(subscription);
// What was in flight when the unsubscription left may still come; after that, nothing.
await new Promise((resolve) => setTimeout(resolve, 200));
const count = viewer.messages.length;
await new Promise((resolve) => setTimeout(resolve, 500));
check(viewer.messages.length === count, "no message after unsubscribing");
check(viewer.closed === undefined, "still connected");
viewer.close();
console.log(`live proof: ${count} messages decoded, ${viewer.times.length} time messages`);
