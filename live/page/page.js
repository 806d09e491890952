// The live page: one more viewer of the live view's Foxglove WebSocket channels. It subscribes to
// the chosen camera, the lidar, the objects, the lane, the ground truth, the transforms (for the
// sensors' mounts) and the engine's envelopes (for the frame number and the ego car's GPS output:
// its place in the world, heading and speed), keeps only the newest message of each, and draws on
// the browser's own schedule (requestAnimationFrame): a browser that draws slowly decodes and draws
// fewer frames, and the server's per-viewer queue sees to the rest.
import { schemaFromBase64 } from "./protobuf.js";

const SUBPROTOCOL = "foxglove.websocket.v1";
const OP_MESSAGE_DATA = 1;
const OP_TIME = 2;
const WORLD = "world";
const CAR = "car0";
const TRAIL_STEP_M = 0.4; // a trail point every this many metres
const TRAIL_POINTS = 1500;
const RECONNECT_MS = [500, 1000, 2000, 4000];
// Of the engine's envelopes the page reads the frame number and the ego car's GPS output (its
// place, heading and speed), nothing else.
const ENVELOPE_FIELDS = {
  simulationTimeInSec: true,
  frameNumber: true,
  registerReport: { sensorsOutput: { gpsOutput: { speed: true, Position: true, orientation: true } } },
};

// What the page draws, by topic and schema. `camera` channels are offered in the picker and only
// the chosen one is subscribed to.
const ROLES = [
  { role: "camera", topic: /^\/car0\/(camera|depth_camera|semantic_class_camera|semantic_instance_camera)\/\d+$/, schema: "foxglove.RawImage" },
  { role: "lidar", topic: /^\/car0\/lidar\/\d+$/, schema: "foxglove.PointCloud" },
  { role: "seen", topic: /^\/car0\/objects_of_interest\/\d+$/, schema: "foxglove.SceneUpdate" },
  { role: "lane", topic: /^\/car0\/lanes\/\d+$/, schema: "foxglove.SceneUpdate" },
  { role: "truth", topic: /^\/world\/ground_truth\/\d+$/, schema: "foxglove.SceneUpdate" },
  { role: "tf", topic: /^\/tf$/, schema: "foxglove.FrameTransform" },
  { role: "envelope", topic: /^\/vantrel\/engine_to_client$/, schema: "Vantrel.SDK.EngineToClientMessage" },
];

const $ = (id) => document.getElementById(id);

// ---------------------------------------------------------------------------------------------
// Geometry

function yawOf(q) {
  return Math.atan2(2 * (q.w * q.z + q.x * q.y), 1 - 2 * (q.y * q.y + q.z * q.z));
}

// The rotation matrix of a quaternion, rows first.
function matrixOf(q) {
  const { x, y, z, w } = q;
  return [
    1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w),
    2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w),
    2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y),
  ];
}

const IDENTITY = { position: { x: 0, y: 0, z: 0 }, orientation: { x: 0, y: 0, z: 0, w: 1 } };

function vec(v) {
  return v ?? { x: 0, y: 0, z: 0 };
}

function quat(q) {
  return q ?? { x: 0, y: 0, z: 0, w: 1 };
}

function nanos(stamp) {
  return stamp ? stamp.seconds * 1e9 + stamp.nanos : 0;
}

// ---------------------------------------------------------------------------------------------
// The session as received

class Session {
  constructor() {
    this.reset();
  }

  reset() {
    this.channels = new Map(); // id -> { id, topic, schemaName, encoding, schema, role }
    this.subscriptions = new Map(); // subscription id -> channel
    this.byChannel = new Map(); // channel id -> subscription id
    this.nextSubscription = 1;
  }
}

// What a connection holds; it goes with the connection.
const session = new Session();
// What is drawn, which outlives a connection (a page whose server went away still shows the last
// of it) and goes when another session begins.
const view = {
  newest: new Map(), // role -> { channel, payload, stamp } (camera and lidar: decoded when drawn)
  scenes: new Map(), // topic -> { role, stamp, entities: Map id -> entity }
  mounts: new Map(), // child frame -> { translation, rotation } relative to car0
  ego: [], // { t, x, y, yaw, speed } the ego car in the world, from its GPS, the last ten seconds
  trail: [], // { x, y } in the world
  egoSize: { length: 4.6, width: 1.9 },
  frame: undefined,
  frameStamp: 0,
  framesByStamp: new Map(),
  time: undefined, // ns
  received: [], // wall times (ms) at which a newer simulation time arrived
  drawn: [],
  newestStamp: -1,
  camera: undefined, // the decoded image that is shown
  cameraTopic: localStorage.getItem("vantrel-live-camera") ?? "",
  dirtyCamera: false,
  dirtyTop: true,
  range: 60, // metres across the top view; the wheel changes it
  sessionId: undefined,
};

// ---------------------------------------------------------------------------------------------
// The connection

let socket;
let attempt = 0;
let ended = false;
let reconnectTimer;

function socketUrl() {
  const given = new URLSearchParams(location.search).get("ws");
  if (given) return given;
  if (!location.host) return undefined;
  return `${location.protocol === "https:" ? "wss" : "ws"}://${location.host}/`;
}

function connect() {
  const url = socketUrl();
  if (!url) {
    setState("lost", "no server");
    banner("lost", "Open this page at the address that the live view prints (http://127.0.0.1:PORT/).");
    return;
  }
  $("address").textContent = url;
  socket = new WebSocket(url, [SUBPROTOCOL]);
  socket.binaryType = "arraybuffer";
  const current = socket;
  socket.onopen = () => {
    if (current.protocol !== SUBPROTOCOL) {
      banner("lost", `The server at ${url} does not speak ${SUBPROTOCOL}.`);
      current.close();
    }
  };
  socket.onmessage = (event) => {
    if (current !== socket) return;
    try {
      if (typeof event.data === "string") onJson(JSON.parse(event.data));
      else onBinary(event.data);
    } catch (error) {
      console.warn("live page: a message that could not be read:", error);
    }
  };
  socket.onclose = () => {
    if (current !== socket) return;
    session.reset();
    document.body.classList.add("stale");
    if (ended) {
      setState("ended", "ended");
    } else {
      setState("lost", "disconnected");
      banner("lost", `The connection to ${url} dropped at ${clock()}; reconnecting…`);
    }
    const delay = RECONNECT_MS[Math.min(attempt, RECONNECT_MS.length - 1)];
    attempt += 1;
    reconnectTimer = setTimeout(connect, delay);
  };
}

function send(message) {
  if (socket?.readyState === WebSocket.OPEN) socket.send(JSON.stringify(message));
}

function onJson(message) {
  switch (message.op) {
    case "serverInfo": return onServerInfo(message);
    case "advertise": return onAdvertise(message.channels ?? []);
    case "unadvertise": return onUnadvertise(message.channelIds ?? []);
    case "status": return onStatus(message);
    case "removeStatus": return undefined;
    default: return undefined;
  }
}

function onServerInfo(info) {
  attempt = 0;
  clearTimeout(reconnectTimer);
  const newSession = info.sessionId === undefined || info.sessionId !== view.sessionId;
  if (newSession) {
    view.trail = [];
    view.ego = [];
    view.newest.clear();
    view.scenes.clear();
    view.mounts.clear();
    view.framesByStamp.clear();
    view.newestStamp = -1;
    view.frame = undefined;
    view.time = undefined;
    view.dirtyTop = true;
  }
  view.sessionId = info.sessionId;
  ended = false;
  document.body.classList.remove("stale");
  setState("live", "live");
  banner(undefined);
  $("address").textContent = `${socketUrl()}${info.name ? ` · ${info.name}` : ""}`;
}

// A status that says the session ended closes the session's line; any other is shown as it is.
function onStatus(status) {
  const text = String(status.message ?? "");
  if (/\bend(ed|s)?\b/i.test(text) || status.id === "session-ended") {
    ended = true;
    setState("ended", "ended");
    const where = view.frame === undefined ? "" : ` at frame ${view.frame}, ${(view.time / 1e9).toFixed(2)} s simulated`;
    const said = /^(the|the vantrel) session (has )?ended\.?$/i.test(text.trim()) ? "" : ` (${text})`;
    banner("ended", `The session has ended${where}${said}.`);
    return;
  }
  banner(status.level >= 2 ? "lost" : "info", text);
}

function roleOf(channel) {
  if (channel.encoding !== "protobuf") return undefined;
  const row = ROLES.find((r) => r.topic.test(channel.topic) && r.schema === channel.schemaName);
  return row?.role;
}

function onAdvertise(channels) {
  for (const advertised of channels) {
    const role = roleOf(advertised);
    if (!role) continue;
    let schema;
    try {
      schema = schemaFromBase64(advertised.schema);
    } catch (error) {
      console.warn(`live page: the schema of ${advertised.topic} does not decode:`, error);
      continue;
    }
    if (!schema.has(advertised.schemaName)) continue;
    const channel = { ...advertised, schema, role };
    session.channels.set(channel.id, channel);
    if (role !== "camera") subscribe(channel);
  }
  updateCameraPicker();
}

function onUnadvertise(ids) {
  const gone = [];
  for (const id of ids) {
    const subscription = session.byChannel.get(id);
    if (subscription !== undefined) {
      session.subscriptions.delete(subscription);
      session.byChannel.delete(id);
    }
    const channel = session.channels.get(id);
    if (channel) view.scenes.delete(channel.topic);
    session.channels.delete(id);
    gone.push(id);
  }
  if (gone.length) updateCameraPicker();
}

function subscribe(channel) {
  if (session.byChannel.has(channel.id)) return;
  const id = session.nextSubscription++;
  session.subscriptions.set(id, channel);
  session.byChannel.set(channel.id, id);
  send({ op: "subscribe", subscriptions: [{ id, channelId: channel.id }] });
}

function unsubscribe(channel) {
  const id = session.byChannel.get(channel.id);
  if (id === undefined) return;
  session.subscriptions.delete(id);
  session.byChannel.delete(channel.id);
  send({ op: "unsubscribe", subscriptionIds: [id] });
}

function cameraChannels() {
  const order = (topic) => ["camera", "depth_camera", "semantic_class_camera", "semantic_instance_camera"].indexOf(topic.split("/")[2]);
  return [...session.channels.values()]
    .filter((c) => c.role === "camera")
    .sort((a, b) => order(a.topic) - order(b.topic) || a.topic.localeCompare(b.topic, undefined, { numeric: true }));
}

function updateCameraPicker() {
  const cameras = cameraChannels();
  const picker = $("camera-select");
  picker.replaceChildren(...cameras.map((c) => new Option(c.topic, c.topic)));
  picker.disabled = cameras.length === 0;
  if (cameras.length === 0) {
    picker.append(new Option("none yet"));
    return;
  }
  const chosen = cameras.find((c) => c.topic === view.cameraTopic) ?? cameras[0];
  picker.value = chosen.topic;
  chooseCamera(chosen.topic);
}

function chooseCamera(topic) {
  view.cameraTopic = topic;
  localStorage.setItem("vantrel-live-camera", topic);
  for (const channel of cameraChannels()) {
    if (channel.topic === topic) subscribe(channel);
    else unsubscribe(channel);
  }
  $("camera-topic").textContent = topic;
}

function onBinary(buffer) {
  const data = new DataView(buffer);
  const op = data.getUint8(0);
  if (op === OP_TIME && buffer.byteLength >= 9) {
    view.time = Number(data.getBigUint64(1, true));
    return;
  }
  if (op !== OP_MESSAGE_DATA || buffer.byteLength < 13) return;
  const channel = session.subscriptions.get(data.getUint32(1, true));
  if (!channel) return; // a message sent before our unsubscribe arrived
  const stamp = Number(data.getBigUint64(5, true));
  const payload = new Uint8Array(buffer, 13);
  noteReceived(stamp);
  switch (channel.role) {
    case "camera":
    case "lidar":
      // Decoded only when drawn: a newer one may replace it before then.
      view.newest.set(channel.role, { channel, payload, stamp });
      if (channel.role === "camera") view.dirtyCamera = true;
      break;
    case "tf":
      onTransform(channel.schema.decode(channel.schemaName, payload));
      break;
    case "envelope":
      onEnvelope(channel.schema.decode(channel.schemaName, payload, ENVELOPE_FIELDS), stamp);
      break;
    default:
      onSceneUpdate(channel, channel.schema.decode(channel.schemaName, payload), stamp);
      break;
  }
  view.dirtyTop = true;
}

function noteReceived(stamp) {
  if (stamp <= view.newestStamp) return;
  view.newestStamp = stamp;
  if (view.time === undefined || stamp > view.time) view.time = stamp;
  view.received.push(performance.now());
}

// The sensors' mounts on the car, for the lidar's points. (The car's place comes from its GPS.)
function onTransform(transform) {
  if (transform.parent_frame_id !== CAR) return;
  view.mounts.set(transform.child_frame_id, { translation: vec(transform.translation), rotation: quat(transform.rotation) });
}

function onEnvelope(envelope, stamp) {
  if (!envelope.frameNumber && !envelope.simulationTimeInSec) return; // not a frame's envelope
  view.frame = envelope.frameNumber;
  view.frameStamp = stamp;
  view.framesByStamp.set(stamp, envelope.frameNumber);
  if (view.framesByStamp.size > 400) view.framesByStamp.delete(view.framesByStamp.keys().next().value);
  const gps = envelope.registerReport?.sensorsOutput.find((output) => output.gpsOutput)?.gpsOutput;
  if (gps) onEgo(stamp, gps);
}

function onEgo(t, gps) {
  const place = vec(gps.Position);
  const last = view.ego[view.ego.length - 1];
  if (last && t < last.t) view.ego = []; // time went back: a new session
  view.ego.push({ t, x: place.x, y: place.y, yaw: vec(gps.orientation).z, speed: gps.speed });
  while (view.ego.length > 2 && view.ego[1].t < t - 10e9) view.ego.shift();
  const end = view.trail[view.trail.length - 1];
  if (!end || Math.hypot(end.x - place.x, end.y - place.y) >= TRAIL_STEP_M) {
    view.trail.push({ x: place.x, y: place.y });
    if (view.trail.length > TRAIL_POINTS) view.trail.shift();
  }
}

function onSceneUpdate(channel, update, stamp) {
  let scene = view.scenes.get(channel.topic);
  if (!scene) {
    scene = { role: channel.role, stamp, entities: new Map() };
    view.scenes.set(channel.topic, scene);
  }
  scene.stamp = stamp;
  for (const deletion of update.deletions) {
    if (deletion.type === 1) scene.entities.clear(); // ALL
    else scene.entities.delete(deletion.id);
  }
  for (const entity of update.entities) scene.entities.set(entity.id, entity);
}

// ---------------------------------------------------------------------------------------------
// The ego car's pose and speed

// The pose at simulation time t (the newest at or before it), or the newest when none is older.
function egoAt(t) {
  for (let i = view.ego.length - 1; i >= 0; --i) if (view.ego[i].t <= t) return view.ego[i];
  return view.ego[view.ego.length - 1];
}

// As the engine reports it with the GPS output, in m/s.
function speed() {
  return view.ego[view.ego.length - 1]?.speed;
}

// ---------------------------------------------------------------------------------------------
// Drawing

function fitCanvas(canvas) {
  const ratio = window.devicePixelRatio || 1;
  const width = Math.max(1, Math.round(canvas.clientWidth * ratio));
  const height = Math.max(1, Math.round(canvas.clientHeight * ratio));
  if (canvas.width !== width || canvas.height !== height) {
    canvas.width = width;
    canvas.height = height;
    return true;
  }
  return false;
}

// RGBA pixels of a RawImage, or undefined for an encoding the page does not draw.
function rgbaOf(image) {
  const { width, height, step, encoding, data } = image;
  const count = width * height;
  if (!count) return undefined;
  const bytesPer = { rgba8: 4, bgra8: 4, rgb8: 3, bgr8: 3, mono8: 1, "8UC1": 1, mono16: 2, "16UC1": 2, "32FC1": 4 }[encoding];
  if (!bytesPer || step < width * bytesPer || data.length < step * (height - 1) + width * bytesPer) return undefined;
  if (encoding === "rgba8" && step === width * 4) {
    return new Uint8ClampedArray(data.buffer, data.byteOffset, count * 4);
  }
  const out = new Uint8ClampedArray(count * 4);
  const view32 = new DataView(data.buffer, data.byteOffset, data.byteLength);
  // Depth: scaled to what this image holds, near bright.
  let scale = 1;
  if (encoding === "32FC1" || encoding === "16UC1" || encoding === "mono16") {
    let max = 0;
    for (let y = 0; y < height; ++y) {
      for (let x = 0; x < width; ++x) {
        const at = y * step + x * bytesPer;
        const v = bytesPer === 4 ? view32.getFloat32(at, true) : view32.getUint16(at, true);
        if (Number.isFinite(v) && v > max && v < 1e6) max = v;
      }
    }
    scale = max > 0 ? 255 / max : 1;
  }
  for (let y = 0, o = 0; y < height; ++y) {
    for (let x = 0; x < width; ++x, o += 4) {
      const at = y * step + x * bytesPer;
      let r, g, b;
      switch (encoding) {
        case "rgba8": case "rgb8": r = data[at]; g = data[at + 1]; b = data[at + 2]; break;
        case "bgra8": case "bgr8": b = data[at]; g = data[at + 1]; r = data[at + 2]; break;
        case "32FC1": r = g = b = 255 - view32.getFloat32(at, true) * scale; break;
        case "16UC1": case "mono16": r = g = b = 255 - view32.getUint16(at, true) * scale; break;
        default: r = g = b = data[at];
      }
      out[o] = r; out[o + 1] = g; out[o + 2] = b;
      out[o + 3] = encoding === "rgba8" || encoding === "bgra8" ? data[at + 3] : 255;
    }
  }
  return out;
}

const cameraSource = document.createElement("canvas");

function drawCamera() {
  const canvas = $("camera");
  const resized = fitCanvas(canvas);
  // The frame's envelope may come after its picture.
  const late = view.camera?.frame === undefined && view.framesByStamp.has(view.camera?.stamp);
  if (late) view.camera.frame = view.framesByStamp.get(view.camera.stamp);
  const newest = view.newest.get("camera");
  if (newest && view.dirtyCamera) {
    view.dirtyCamera = false;
    const { channel, payload, stamp } = newest;
    view.newest.delete("camera");
    const image = channel.schema.decode(channel.schemaName, payload);
    const pixels = rgbaOf(image);
    if (pixels) {
      cameraSource.width = image.width;
      cameraSource.height = image.height;
      cameraSource.getContext("2d").putImageData(new ImageData(pixels, image.width, image.height), 0, 0);
      view.camera = { topic: channel.topic, width: image.width, height: image.height, encoding: image.encoding, stamp, frame: view.framesByStamp.get(stamp) };
    } else {
      $("camera-caption").textContent = `${channel.topic}: ${image.width}×${image.height} ${image.encoding} is not drawn here`;
    }
  } else if (!resized && !late) {
    return false;
  }
  const shown = view.camera;
  if (!shown) return false;
  const ctx = canvas.getContext("2d");
  ctx.fillStyle = "#0a0d12";
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  const scale = Math.min(canvas.width / shown.width, canvas.height / shown.height);
  const w = Math.round(shown.width * scale);
  const h = Math.round(shown.height * scale);
  const x = Math.floor((canvas.width - w) / 2);
  const y = Math.floor((canvas.height - h) / 2);
  ctx.imageSmoothingEnabled = true;
  ctx.imageSmoothingQuality = "high";
  ctx.drawImage(cameraSource, x, y, w, h);
  // Where the picture lies, in CSS pixels of the canvas, and which frame it is: for anyone who
  // checks the page against what the client received.
  const ratio = canvas.width / canvas.clientWidth;
  Object.assign(canvas.dataset, {
    x: (x / ratio).toFixed(1), y: (y / ratio).toFixed(1), width: (w / ratio).toFixed(1), height: (h / ratio).toFixed(1),
    stamp: String(shown.stamp), frame: shown.frame === undefined ? "" : String(shown.frame),
  });
  $("camera-empty").hidden = true;
  $("camera-caption").textContent =
    `${shown.width}×${shown.height} ${shown.encoding} · ${shown.frame === undefined ? "" : `frame ${shown.frame} · `}t = ${(shown.stamp / 1e9).toFixed(2)} s`;
  return true;
}

// Colours of the top view.
const C = {
  ring: "rgba(120, 140, 170, 0.22)",
  ringText: "rgba(150, 165, 190, 0.6)",
  trail: "rgba(79, 140, 255, 0.85)",
  ground: "rgba(63, 158, 106, 0.85)",
  lane: "rgba(235, 235, 235, 0.9)",
  seen: "#5ff0ff",
  ego: "#f4f6fa",
};

function obstacleColour(height) {
  const k = Math.max(0, Math.min(1, height / 2.5));
  return `rgb(255, ${Math.round(225 - 150 * k)}, ${Math.round(77 - 20 * k)})`;
}

function cssColour(c, alpha) {
  if (!c) return `rgba(180, 180, 180, ${alpha ?? 0.8})`;
  const to255 = (v) => Math.round(Math.max(0, Math.min(1, v)) * 255);
  return `rgba(${to255(c.r)}, ${to255(c.g)}, ${to255(c.b)}, ${alpha ?? c.a})`;
}

function drawTop() {
  const canvas = $("topview");
  const resized = fitCanvas(canvas);
  if (!view.dirtyTop && !resized) return false;
  view.dirtyTop = false;
  const ctx = canvas.getContext("2d");
  const W = canvas.width;
  const H = canvas.height;
  const ratio = window.devicePixelRatio || 1;
  // `range` metres across the narrower side, the ego car below the centre so that more of the road
  // ahead shows.
  const ppm = Math.min(W, H) / view.range;
  const cx = W / 2;
  const cy = H * 0.62;
  // Car frame (x forward, y left) to the canvas.
  const sx = (forward, left) => cx - left * ppm;
  const sy = (forward) => cy - forward * ppm;

  const bg = ctx.createRadialGradient(cx, cy, 0, cx, cy, Math.max(W, H));
  bg.addColorStop(0, "#141a24");
  bg.addColorStop(1, "#090c11");
  ctx.fillStyle = bg;
  ctx.fillRect(0, 0, W, H);

  ctx.lineWidth = 1 * ratio;
  ctx.font = `${11 * ratio}px system-ui, sans-serif`;
  for (let r = 10; r * ppm < Math.max(W, H); r += 10) {
    ctx.strokeStyle = C.ring;
    ctx.beginPath();
    ctx.arc(cx, cy, r * ppm, 0, 2 * Math.PI);
    ctx.stroke();
    ctx.fillStyle = C.ringText;
    ctx.fillText(`${r} m`, cx + 4 * ratio, cy - r * ppm - 3 * ratio);
  }

  const ego = view.ego[view.ego.length - 1];
  // A world point relative to an ego pose, in the car frame.
  const toCar = (pose, x, y) => {
    const dx = x - pose.x;
    const dy = y - pose.y;
    const c = Math.cos(pose.yaw);
    const s = Math.sin(pose.yaw);
    return [c * dx + s * dy, -s * dx + c * dy];
  };

  for (const scene of view.scenes.values()) {
    if (scene.role !== "lane") continue;
    for (const entity of scene.entities.values()) {
      for (const line of entity.lines) {
        if (line.points.length < 2) continue;
        ctx.strokeStyle = cssColour(line.color, 0.9);
        ctx.lineWidth = Math.max(2 * ratio, line.thickness * ppm);
        ctx.setLineDash([6 * ratio, 5 * ratio]);
        ctx.beginPath();
        line.points.forEach((p, i) => (i === 0 ? ctx.moveTo(sx(p.x, p.y), sy(p.x)) : ctx.lineTo(sx(p.x, p.y), sy(p.x))));
        ctx.stroke();
        ctx.setLineDash([]);
      }
    }
  }

  if (ego && view.trail.length > 1) {
    ctx.strokeStyle = C.trail;
    ctx.lineWidth = 2.5 * ratio;
    ctx.lineJoin = "round";
    ctx.beginPath();
    view.trail.forEach((p, i) => {
      const [f, l] = toCar(ego, p.x, p.y);
      if (i === 0) ctx.moveTo(sx(f, l), sy(f));
      else ctx.lineTo(sx(f, l), sy(f));
    });
    const [f, l] = toCar(ego, ego.x, ego.y);
    ctx.lineTo(sx(f, l), sy(f));
    ctx.stroke();
  }

  drawPoints(ctx, sx, sy, ratio);

  // A box in the car frame: centre, yaw, length along x and width along y.
  const box = (f, l, yaw, length, width, fill, stroke, rounded) => {
    ctx.save();
    ctx.translate(sx(f, l), sy(f));
    ctx.rotate(-yaw);
    const hw = (width / 2) * ppm;
    const hl = (length / 2) * ppm;
    ctx.beginPath();
    if (rounded) ctx.roundRect(-hw, -hl, 2 * hw, 2 * hl, Math.min(hw, hl) * 0.45);
    else ctx.rect(-hw, -hl, 2 * hw, 2 * hl);
    if (fill) {
      ctx.fillStyle = fill;
      ctx.fill();
    }
    if (stroke) {
      ctx.strokeStyle = stroke;
      ctx.lineWidth = 1.5 * ratio;
      ctx.stroke();
    }
    if (rounded) {
      // The windscreen, so that the heading shows.
      ctx.fillStyle = "rgba(10, 14, 20, 0.55)";
      ctx.fillRect(-hw * 0.7, -hl * 0.55, hw * 1.4, hl * 0.28);
    }
    ctx.restore();
  };

  for (const scene of view.scenes.values()) {
    if (scene.role !== "truth" || !ego) continue;
    const pose = egoAt(scene.stamp);
    for (const entity of scene.entities.values()) {
      const vehicle = entity.metadata.some((m) => m.key === "type" && m.value === "vehicle");
      for (const cube of entity.cubes) {
        const p = vec(cube.pose?.position);
        const size = vec(cube.size);
        if (Math.hypot(p.x - pose.x, p.y - pose.y) < 1.0) {
          view.egoSize = { length: size.x || 4.6, width: size.y || 1.9 };
          continue; // the ego car itself, drawn below
        }
        const [f, l] = toCar(pose, p.x, p.y);
        const yaw = yawOf(quat(cube.pose?.orientation)) - pose.yaw;
        box(f, l, yaw, size.x, size.y, cssColour(cube.color, vehicle ? 0.85 : 0.9), undefined, vehicle);
      }
    }
  }
  for (const scene of view.scenes.values()) {
    if (scene.role !== "seen") continue;
    for (const entity of scene.entities.values()) {
      for (const cube of entity.cubes) {
        const p = vec(cube.pose?.position);
        const size = vec(cube.size);
        box(p.x, p.y, yawOf(quat(cube.pose?.orientation)), size.x + 0.5, size.y + 0.5, undefined, C.seen, false);
      }
    }
  }

  if (ego) {
    ctx.shadowColor = "rgba(255, 255, 255, 0.45)";
    ctx.shadowBlur = 10 * ratio;
    box(0, 0, 0, view.egoSize.length, view.egoSize.width, C.ego, undefined, true);
    ctx.shadowBlur = 0;
  }
  const rect = canvas.getBoundingClientRect();
  Object.assign(canvas.dataset, { egoX: (cx / ratio).toFixed(1), egoY: (cy / ratio).toFixed(1), pixelsPerMetre: (ppm / ratio).toFixed(3), cssWidth: rect.width.toFixed(0) });
  return true;
}

function drawPoints(ctx, sx, sy, ratio) {
  const newest = view.newest.get("lidar");
  if (!newest) return;
  const { channel } = newest;
  if (!newest.cloud) newest.cloud = channel.schema.decode(channel.schemaName, newest.payload);
  const cloud = newest.cloud;
  const offsets = {};
  for (const field of cloud.fields) {
    if (field.type === 7 || field.type === 8) offsets[field.name] = { at: field.offset, f64: field.type === 8 };
  }
  const stride = cloud.point_stride;
  if (!offsets.x || !offsets.y || !stride) return;
  const data = new DataView(cloud.data.buffer, cloud.data.byteOffset, cloud.data.byteLength);
  const read = (base, o) => (o ? (o.f64 ? data.getFloat64(base + o.at, true) : data.getFloat32(base + o.at, true)) : 0);
  // The cloud's own pose, then its frame's mount on the car.
  const mount = view.mounts.get(cloud.frame_id) ?? { translation: { x: 0, y: 0, z: 0 }, rotation: { x: 0, y: 0, z: 0, w: 1 } };
  const pose = cloud.pose ?? IDENTITY;
  const R1 = matrixOf(quat(pose.orientation));
  const t1 = vec(pose.position);
  const R2 = matrixOf(mount.rotation);
  const t2 = mount.translation;
  const size = Math.max(2, Math.round(2 * ratio));
  const buckets = new Map();
  for (let base = 0; base + stride <= data.byteLength; base += stride) {
    const px = read(base, offsets.x), py = read(base, offsets.y), pz = read(base, offsets.z);
    if (!Number.isFinite(px) || !Number.isFinite(py) || !Number.isFinite(pz)) continue;
    const ax = R1[0] * px + R1[1] * py + R1[2] * pz + t1.x;
    const ay = R1[3] * px + R1[4] * py + R1[5] * pz + t1.y;
    const az = R1[6] * px + R1[7] * py + R1[8] * pz + t1.z;
    const x = R2[0] * ax + R2[1] * ay + R2[2] * az + t2.x;
    const y = R2[3] * ax + R2[4] * ay + R2[5] * az + t2.y;
    const z = R2[6] * ax + R2[7] * ay + R2[8] * az + t2.z;
    // Ground hits in one colour, what stands above the ground by its height.
    const colour = z < 0.25 ? C.ground : obstacleColour(Math.round(z * 4) / 4);
    let list = buckets.get(colour);
    if (!list) buckets.set(colour, (list = []));
    list.push(sx(x, y), sy(x));
  }
  for (const [colour, list] of buckets) {
    ctx.fillStyle = colour;
    for (let i = 0; i < list.length; i += 2) ctx.fillRect(list[i] - size / 2, list[i + 1] - size / 2, size, size);
  }
}

function drawNumbers() {
  const now = performance.now();
  for (const list of [view.received, view.drawn]) while (list.length && list[0] < now - 1000) list.shift();
  $("frame").textContent = view.frame === undefined ? "–" : String(view.frame);
  $("sim-time").textContent = view.time === undefined ? "–" : `${(view.time / 1e9).toFixed(2)} s`;
  const v = speed();
  $("speed").textContent = v === undefined ? "–" : `${(v * 3.6).toFixed(1)} km/h`;
  $("fps").textContent = `${view.received.length} /s`;
  $("drawn").textContent = `${view.drawn.length} /s`;
}

// One message that does not decode costs its picture, not the page's drawing.
function guarded(draw) {
  try {
    return draw();
  } catch (error) {
    console.warn("live page: a message that could not be drawn:", error);
    if (draw === drawCamera) view.newest.delete("camera");
    else view.newest.delete("lidar");
    return false;
  }
}

function frame() {
  const drew = guarded(drawCamera);
  const drewTop = guarded(drawTop);
  if (drew || drewTop) view.drawn.push(performance.now());
  drawNumbers();
  requestAnimationFrame(frame);
}

// ---------------------------------------------------------------------------------------------
// The page's lines

function clock() {
  return new Date().toLocaleTimeString();
}

function setState(kind, text) {
  const pill = $("state");
  pill.className = `pill ${kind}`;
  pill.textContent = text;
}

function banner(kind, text) {
  const line = $("banner");
  line.hidden = !kind;
  line.className = `banner ${kind ?? ""}`;
  line.textContent = text ?? "";
}

$("camera-select").addEventListener("change", (event) => chooseCamera(event.target.value));
$("topview").addEventListener("wheel", (event) => {
  event.preventDefault();
  view.range = Math.max(20, Math.min(240, view.range * 1.15 ** Math.sign(event.deltaY)));
  view.dirtyTop = true;
}, { passive: false });
connect();
requestAnimationFrame(frame);
