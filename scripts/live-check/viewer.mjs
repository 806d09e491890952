// A viewer made of the protocol's own client (FoxgloveClient of @foxglove/ws-protocol over the
// ws package), with what every check needs: waiting for an event with a deadline, and decoding a
// message with the schema its channel advertised (protobufjs, from the FileDescriptorSet).
import wsProtocol from "@foxglove/ws-protocol";
import protobuf from "protobufjs";
import descriptor from "protobufjs/ext/descriptor/index.js";
import WebSocket from "ws";

const { FoxgloveClient } = wsProtocol;

export class Viewer {
  constructor(url) {
    this.client = new FoxgloveClient({
      ws: new WebSocket(url, [FoxgloveClient.SUPPORTED_SUBPROTOCOL]),
    });
    this.channels = new Map();
    this.statuses = [];
    this.messages = [];
    this.times = [];
    this.closed = undefined;
    this.client.on("advertise", (channels) => {
      for (const channel of channels) this.channels.set(channel.id, channel);
    });
    this.client.on("unadvertise", (ids) => ids.forEach((id) => this.channels.delete(id)));
    this.client.on("serverInfo", (info) => (this.serverInfo = info));
    this.client.on("status", (status) => this.statuses.push(status));
    this.client.on("message", (message) => this.messages.push(message));
    this.client.on("time", (time) => this.times.push(time.timestamp));
    this.client.on("close", (event) => (this.closed = event));
    this.client.on("error", (error) => (this.error = error));
  }

  // Resolves once `condition()` holds, or fails with `what` after `ms`.
  async until(what, condition, ms = 10000) {
    const deadline = Date.now() + ms;
    while (!condition()) {
      if (this.error) throw new Error(`${what}: ${this.error.message ?? this.error}`);
      if (Date.now() > deadline) throw new Error(`${what}: not within ${ms} ms`);
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
  }

  channel(topic) {
    return [...this.channels.values()].find((c) => c.topic === topic);
  }

  // The channel's message type, from its advertised FileDescriptorSet.
  type(channel) {
    const bytes = Buffer.from(channel.schema, "base64");
    const set = descriptor.FileDescriptorSet.decode(bytes);
    const root = protobuf.Root.fromDescriptor(set);
    return root.lookupType(channel.schemaName);
  }

  decode(channel, message) {
    const data = new Uint8Array(message.data.buffer, message.data.byteOffset, message.data.byteLength);
    return this.type(channel).decode(data);
  }

  close() {
    this.client.close();
  }
}

export function check(condition, what) {
  if (!condition) throw new Error(`check failed: ${what}`);
}
