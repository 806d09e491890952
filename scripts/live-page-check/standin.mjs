// A stand-in for the live view, for working on the page without a running client: the protocol's
// own server (FoxgloveServer of @foxglove/ws-protocol, over the ws package) plays a recording that
// `vantrel-recording view` converted, on the very channels and schemas the live view advertises,
// each message stamped with its simulation time (the recording's publish time) and paced by the
// times at which the client received them. It serves the page's files at / on the same port, as
// the live view does. It plays from the first subscription on (so that a viewer that connects
// after the start still sees the run); when the recording ends it sends a status that says so and
// goes on serving.
// Usage: node standin.mjs VIEW.mcap PAGE_DIR [PORT] [--speed X]
// Prints "listening on http://127.0.0.1:PORT/" once it listens; port 0 lets the system choose.
import protocol from "@foxglove/ws-protocol";
import { McapStreamReader } from "@mcap/core";
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { extname, join } from "node:path";
import { WebSocketServer } from "ws";

const { FoxgloveServer } = protocol;

const args = process.argv.slice(2);
const speedAt = args.indexOf("--speed");
const speed = speedAt >= 0 ? Number(args.splice(speedAt, 2)[1]) : 1;
const [file, pageDir, portText = "0"] = args;
if (!file || !pageDir || !(speed > 0)) {
  console.error("usage: node standin.mjs VIEW.mcap PAGE_DIR [PORT] [--speed X]");
  process.exit(2);
}

// The recording's channels and messages, in file order.
const reader = new McapStreamReader({ validateCrcs: true });
reader.append(new Uint8Array(await readFile(file)));
const schemas = new Map();
const channels = new Map();
const messages = [];
for (let record; (record = reader.nextRecord()); ) {
  if (record.type === "Schema") schemas.set(record.id, record);
  else if (record.type === "Channel") channels.set(record.id, record);
  else if (record.type === "Message") messages.push(record);
}

const server = new FoxgloveServer({ name: "vantrel live view (stand-in)", capabilities: ["time"], sessionId: String(Date.now()) });
server.on("error", (error) => console.error("stand-in:", error.message));
const liveIds = new Map();
for (const channel of channels.values()) {
  const schema = schemas.get(channel.schemaId);
  if (!schema || channel.messageEncoding !== "protobuf") continue;
  liveIds.set(channel.id, server.addChannel({
    topic: channel.topic,
    encoding: "protobuf",
    schemaName: schema.name,
    schema: Buffer.from(schema.data).toString("base64"),
    schemaEncoding: "protobuf",
  }));
}

const types = { ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8", ".css": "text/css; charset=utf-8" };
const http = createServer(async (request, response) => {
  const path = new URL(request.url, "http://x").pathname;
  const name = path === "/" ? "index.html" : path.slice(1);
  if (!/^[a-z]+\.(html|js|css)$/.test(name)) {
    response.writeHead(404, { "content-type": "text/plain" }).end("not found\n");
    return;
  }
  try {
    const body = await readFile(join(pageDir, name));
    response.writeHead(200, { "content-type": types[extname(name)], "cache-control": "no-store" }).end(body);
  } catch {
    response.writeHead(404, { "content-type": "text/plain" }).end("not found\n");
  }
});
const sockets = new WebSocketServer({ server: http, handleProtocols: (protocols) => server.handleProtocols(protocols) });
sockets.on("connection", (connection, request) => server.handleConnection(connection, `${request.socket.remoteAddress}:${request.socket.remotePort}`));
let playing = false;
server.on("subscribe", () => {
  if (!playing) play();
  playing = true;
});
http.listen(Number(portText), "127.0.0.1", () => {
  console.log(`listening on http://127.0.0.1:${http.address().port}/`);
});

// Each message when its log time comes, relative to the first.
async function play() {
  const start = performance.now();
  const first = messages.length ? messages[0].logTime : 0n;
  for (const message of messages) {
    const due = Number(message.logTime - first) / 1e6 / speed;
    const wait = due - (performance.now() - start);
    if (wait > 1) await new Promise((resolve) => setTimeout(resolve, wait));
    const id = liveIds.get(message.channelId);
    if (id === undefined) continue;
    // The client's commands carry no simulation time: their publish time is the log time.
    if (message.publishTime !== message.logTime) server.broadcastTime(message.publishTime);
    server.sendMessage(id, message.publishTime, message.data);
  }
  server.sendStatus({ level: 0, message: "the session has ended" });
  console.log("played; the session has ended");
}

for (const signal of ["SIGINT", "SIGTERM"]) process.on(signal, () => process.exit(0));
