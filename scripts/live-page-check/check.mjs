// Opens the live page in Debian's chromium (headless, driven by playwright-core) and checks what a
// person would see, on screenshots:
//   - the page and everything it loads come from the server's own address;
//   - the camera's area shows the frame that the client received: the picture's pixels against the
//     client's PNG of the same frame (FRAMES/camera-NNNNNN.png), scaled, within a tolerance;
//   - the top view shows the ego car where the page puts it, and lidar points around it;
//   - the frame counter advances between two screenshots;
//   - with --end, the page kept open while the session ends then shows the line that says so;
//   - with --then CMD, CMD brings a server back on the same address after that, and the page
//     reconnects by itself and counts frames again;
//   - with --drop CMD, CMD then ends that server in the middle of its session, and the page says
//     that the connection dropped.
// Usage: node check.mjs URL FRAMES OUT [--end] [--then CMD] [--drop CMD] [--wait SECONDS]
// Screenshots go to OUT (live.png, live-later.png, ended.png, back.png, dropped.png).
import { chromium } from "playwright-core";
import { execSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { readPng } from "./png.mjs";

const args = process.argv.slice(2);
const option = (name, hasValue) => {
  const at = args.indexOf(name);
  if (at < 0) return undefined;
  return hasValue ? args.splice(at, 2)[1] : (args.splice(at, 1), true);
};
const expectEnd = option("--end", false) ?? false;
const then = option("--then", true);
const drop = option("--drop", true);
const waitSeconds = Number(option("--wait", true) ?? 60);
const [url, framesDir, outDir] = args;
if (!url || !framesDir || !outDir) {
  console.error("usage: node check.mjs URL FRAMES OUT [--end] [--then CMD] [--wait SECONDS]");
  process.exit(2);
}

let passed = 0;
let failed = 0;
function check(condition, what, detail = "") {
  if (condition) {
    passed++;
    console.log(`ok: ${what}${detail ? ` (${detail})` : ""}`);
  } else {
    failed++;
    console.log(`FAILED: ${what}${detail ? ` (${detail})` : ""}`);
  }
  return condition;
}

const profile = mkdtempSync(join(tmpdir(), "vantrel-live-page-"));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: "/usr/bin/chromium",
  headless: true,
  viewport: { width: 1280, height: 800 },
  deviceScaleFactor: 1,
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});

try {
  await run(context);
} catch (error) {
  check(false, "the check ran to its end", error.message.split("\n")[0]);
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}
console.log(`live page: ${passed} passed, ${failed} failed`);
process.exit(failed === 0 && passed > 0 ? 0 : 1);

async function run(context) {
  const page = context.pages()[0] ?? (await context.newPage());
  const origin = new URL(url).origin;
  const foreign = [];
  const errors = [];
  page.on("request", (request) => {
    const target = new URL(request.url());
    if (target.origin !== origin && !["data:", "blob:"].includes(target.protocol)) foreign.push(request.url());
  });
  page.on("websocket", (socket) => {
    if (new URL(socket.url()).host !== new URL(url).host) foreign.push(socket.url());
  });
  page.on("pageerror", (error) => errors.push(error.message));
  // The browser logs each refused attempt to reconnect: expected while a server is away.
  page.on("console", (message) => {
    if (message.type() === "error" && !/^WebSocket connection to .* failed/.test(message.text())) errors.push(message.text());
  });

  // The page's clock is the check's to hold, so that a screenshot and what the page says beside it
  // are of the same drawing: the page draws in requestAnimationFrame, which a paused clock holds.
  await page.clock.install();
  const answer = await page.goto(url, { waitUntil: "load" });
  check(answer?.status() === 200, "the server answers the page at /", `HTTP ${answer?.status()}`);

  // Frames drawn: a camera picture whose frame the page knows, and the ego car in the top view.
  await page.waitForFunction(() => document.getElementById("camera").dataset.frame &&
    document.getElementById("topview").dataset.egoX && /^\d+$/.test(document.getElementById("frame").textContent),
  null, { timeout: waitSeconds * 1000 });

  const first = await look(page, "live.png");
  await checkCamera(first);
  checkTopView(first);

  await page.waitForTimeout(1500);
  const later = await look(page, "live-later.png");
  check(later.frame > first.frame, "the frame counter advances between two screenshots", `${first.frame} then ${later.frame}`);
  check(later.fps > 0, "the page counts the frames it receives", `${later.fpsText}`);
  check(/km\/h$/.test(later.speedText) && /\d s$/.test(later.timeText), "the speed and the simulation time are shown", `${later.speedText}, ${later.timeText}`);

  if (expectEnd || then) {
    await page.waitForFunction(() => /ended/.test(document.getElementById("banner").textContent) &&
      !document.getElementById("banner").hidden, null, { timeout: waitSeconds * 1000 });
    const ended = await look(page, "ended.png");
    check(/session has ended/.test(ended.banner), "the page, kept open, says that the session ended", ended.banner);
    check(ended.state === "ended", "the state shows the end", ended.state);
  }
  if (then) {
    execSync(then, { stdio: "inherit", shell: "/bin/bash" });
    const before = (await page.textContent("#frame")).trim();
    await page.waitForFunction((was) => document.getElementById("state").textContent === "live" &&
      document.getElementById("banner").hidden && /^\d+$/.test(document.getElementById("frame").textContent) &&
      document.getElementById("frame").textContent !== was, before, { timeout: waitSeconds * 1000 });
    const back = await look(page, "back.png");
    check(back.state === "live" && back.frame !== Number(before), "the page reconnects by itself when a server comes back", `frame ${before} then ${back.frame}`);
  }

  if (drop) {
    execSync(drop, { stdio: "inherit", shell: "/bin/bash" });
    await page.waitForFunction(() => /dropped/.test(document.getElementById("banner").textContent) &&
      !document.getElementById("banner").hidden, null, { timeout: waitSeconds * 1000 });
    const dropped = await look(page, "dropped.png");
    check(/connection .* dropped .* reconnecting/.test(dropped.banner) && dropped.state === "disconnected",
      "the page says that the connection dropped and that it reconnects", dropped.banner);
  }

  check(foreign.length === 0, "the page loads nothing from anywhere but its server", foreign.slice(0, 3).join(" "));
  check(errors.length === 0, "the page reports no error", errors.slice(0, 3).join(" | "));
}

// A screenshot and what the page says beside it, the page's drawing held meanwhile.
async function look(page, name) {
  // A page busy with frames may answer late: the time to pause at must still lie ahead.
  for (let margin = 250; ; margin *= 4) {
    try {
      await page.clock.pauseAt(await page.evaluate((ahead) => Date.now() + ahead, margin));
      break;
    } catch (error) {
      if (margin > 20000 || !/to the past/.test(error.message)) throw error;
    }
  }
  try {
    return await lookHeld(page, name);
  } finally {
    await page.clock.resume();
  }
}

async function lookHeld(page, name) {
  const shot = await page.screenshot({ path: join(outDir, name) });
  const facts = await page.evaluate(() => {
    const text = (id) => document.getElementById(id).textContent.trim();
    const box = (id) => {
      const r = document.getElementById(id).getBoundingClientRect();
      return { left: r.left, top: r.top, width: r.width, height: r.height };
    };
    return {
      frameText: text("frame"), fpsText: text("fps"), speedText: text("speed"), timeText: text("sim-time"),
      state: text("state"), banner: document.getElementById("banner").hidden ? "" : text("banner"),
      camera: { ...document.getElementById("camera").dataset }, cameraBox: box("camera"),
      top: { ...document.getElementById("topview").dataset }, topBox: box("topview"),
    };
  });
  return { ...facts, frame: Number(facts.frameText), fps: parseInt(facts.fpsText, 10), shot: readPng(shot) };
}

function pixel(image, x, y) {
  const at = (y * image.width + x) * 4;
  return [image.rgba[at], image.rgba[at + 1], image.rgba[at + 2]];
}

// The picture in the camera's area against the client's PNG of that frame: every screenshot pixel
// against the received image sampled at the same place (bilinear), as the page's scaling does. The
// scene changes little from frame to frame, so the picture must also lie closer to its own frame
// than to frames well before or after it.
async function checkCamera(look) {
  const frame = Number(look.camera.frame);
  const fileOf = (n) => join(framesDir, `camera-${String(n).padStart(6, "0")}.png`);
  if (!check(existsSync(fileOf(frame)), "the client saved the frame that the page shows", fileOf(frame))) return;
  const received = readPng(readFileSync(fileOf(frame)));
  const area = {
    left: Math.round(look.cameraBox.left + Number(look.camera.x)),
    top: Math.round(look.cameraBox.top + Number(look.camera.y)),
    width: Math.round(Number(look.camera.width)),
    height: Math.round(Number(look.camera.height)),
  };
  const aspect = Math.abs(area.width / area.height - received.width / received.height);
  check(aspect < 0.02 && area.width >= received.width / 2, "the camera's area holds the whole picture, its shape kept",
    `${area.width}x${area.height} for ${received.width}x${received.height}`);
  const own = difference(look.shot, area, received);
  check(own.count > 0 && own.mean < 10 && own.far < 0.02, "the camera's area shows the received frame's pixels",
    `frame ${frame}: mean difference ${own.mean.toFixed(2)} of 255, ${(100 * own.far).toFixed(2)}% of pixels off by more than 48`);
  // When the page looked within two seconds of the start, only the later frame can serve, and the
  // client may not have saved it yet: wait for it (and then a moment, as it may still be written).
  if (frame < 40) await savedSoon(fileOf(frame + 40));
  const others = [frame - 40, frame + 40].filter((n) => existsSync(fileOf(n)));
  const nearer = others.map((n) => ({ n, ...difference(look.shot, area, readPng(readFileSync(fileOf(n)))) }));
  check(nearer.length > 0 && nearer.every((o) => own.mean < o.mean), "the picture is that frame's, not one from two seconds before or after",
    nearer.map((o) => `frame ${o.n}: ${o.mean.toFixed(2)}`).join(", "));
}

// Waits up to ten seconds for `file` to appear, and half a second more once it has.
async function savedSoon(file) {
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  for (let i = 0; i < 200 && !existsSync(file); ++i) await pause(50);
  await pause(500);
}

// The screenshot's area against an image scaled to it; a margin of two pixels, where the edges
// blend with the background, is left out.
function difference(shot, area, image) {
  let total = 0;
  let far = 0;
  let count = 0;
  for (let y = 2; y < area.height - 2; ++y) {
    for (let x = 2; x < area.width - 2; ++x) {
      const shown = pixel(shot, area.left + x, area.top + y);
      const expected = sample(image, ((x + 0.5) * image.width) / area.width - 0.5, ((y + 0.5) * image.height) / area.height - 0.5);
      let worst = 0;
      for (let c = 0; c < 3; ++c) worst = Math.max(worst, Math.abs(shown[c] - expected[c]));
      total += worst;
      if (worst > 48) far++;
      count++;
    }
  }
  return { mean: count ? total / count : Infinity, far: count ? far / count : 1, count };
}

function sample(image, fx, fy) {
  const x0 = Math.max(0, Math.min(image.width - 1, Math.floor(fx)));
  const y0 = Math.max(0, Math.min(image.height - 1, Math.floor(fy)));
  const x1 = Math.min(image.width - 1, x0 + 1);
  const y1 = Math.min(image.height - 1, y0 + 1);
  const ax = Math.max(0, Math.min(1, fx - x0));
  const ay = Math.max(0, Math.min(1, fy - y0));
  const a = pixel(image, x0, y0), b = pixel(image, x1, y0), c = pixel(image, x0, y1), d = pixel(image, x1, y1);
  return a.map((_, i) => (a[i] * (1 - ax) + b[i] * ax) * (1 - ay) + (c[i] * (1 - ax) + d[i] * ax) * ay);
}

// The ego car: bright pixels where the page says it sits. The lidar: point-coloured pixels (the
// ground's green, the yellow to red of what stands on it) within 25 m, ahead, behind and on both
// sides.
function checkTopView(look) {
  const ox = look.topBox.left + Number(look.top.egoX);
  const oy = look.topBox.top + Number(look.top.egoY);
  const ppm = Number(look.top.pixelsPerMetre);
  let bright = 0;
  let inCar = 0;
  for (let dy = -1.5 * ppm; dy <= 1.5 * ppm; ++dy) {
    for (let dx = -0.6 * ppm; dx <= 0.6 * ppm; ++dx) {
      const [r, g, b] = pixel(look.shot, Math.round(ox + dx), Math.round(oy + dy));
      if (r > 200 && g > 200 && b > 200) bright++;
      inCar++;
    }
  }
  check(bright / inCar > 0.6, "the top view shows the ego car at its place", `${((100 * bright) / inCar).toFixed(0)}% of its pixels bright`);
  const sides = { ahead: 0, behind: 0, left: 0, right: 0 };
  const reach = 25 * ppm;
  for (let y = Math.round(oy - reach); y <= oy + reach; ++y) {
    for (let x = Math.round(ox - reach); x <= ox + reach; ++x) {
      if (x < look.topBox.left || y < look.topBox.top || x >= look.topBox.left + look.topBox.width || y >= look.topBox.top + look.topBox.height) continue;
      const dx = x - ox, dy = y - oy;
      if (Math.hypot(dx, dy) > reach || Math.hypot(dx, dy) < 3 * ppm) continue;
      const [r, g, b] = pixel(look.shot, x, y);
      const ground = g > 110 && g > r + 50 && g > b + 25;
      const raised = r > 200 && g > 60 && b < 100 && r > g + 20;
      if (!ground && !raised) continue;
      if (Math.abs(dy) >= Math.abs(dx)) sides[dy < 0 ? "ahead" : "behind"]++;
      else sides[dx < 0 ? "left" : "right"]++;
    }
  }
  const around = Object.values(sides).filter((n) => n >= 30).length;
  check(around === 4, "the top view shows lidar points around the ego car", Object.entries(sides).map(([k, v]) => `${k} ${v}`).join(", "));
}
