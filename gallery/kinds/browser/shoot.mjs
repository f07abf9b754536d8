// Shows a terminal core that lives in a web page in a headless chromium,
// measured by tavrin-measure as any terminal is, and takes a picture of it.
//
//   CHROMIUM=BINARY node shoot.mjs NAME PAGE [SETTING [PACKAGE...]]
//
// PAGE.html beside this file holds the terminal; each PACKAGE, a name of
// gallery/package.json, goes to its start() as the URL of the package's main
// file, so that one page runs each version a row names.  A page that takes bytes,
// write(base64), hands each answer its terminal sends back to answer(text),
// which this defines before the page loads.  $CMD (gallery/tools/inside, which
// runs tavrin-measure) runs on gallery/tools/pty: each chunk the pty gives is
// written to the page as it comes, each answer goes back into the pty as it
// comes, and the pictures are taken as pictures.mjs says; inside leaves the
// figures.  A page that plays a recording, play(cast, times),
// cannot answer: it gets tavrin's three runs recorded with their timing, as
// one asciicast, and tells where its cursor was at each of the seconds
// asked, from which this writes NAME.line and NAME.size as inside would.
// Both kinds offer start(), drawn() and picture(); a recording's page also
// its method.
//
// Writes $GALLERY_WORK/NAME.shot.png, and NAME.clusters.shot.png where the
// clusters were measured (uncropped).  Fails with one line on
// stderr; puppeteer takes chromium down on any exit.

import { spawn } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { launch } from "./chromium.mjs";
import { pictures } from "./pictures.mjs";

const [name, page_name, setting = "", ...packages] = process.argv.slice(2);
// tavrin-measure's tables: its line's fields, and the pattern's layout.
const vocabulary = new URL("../../../tavrin-measure/", import.meta.url);
function table(file) {
  const lines = readFileSync(new URL(file, vocabulary), "utf8").split("\n")
    .filter(line => line && !line.startsWith("#")).map(line => line.split("\t"));
  return lines.slice(1).map(cells => Object.fromEntries(lines[0].map((column, i) => [column, cells[i]])));
}
const field_names = table("fields.tsv").map(field => field.name);
const cluster_header = table("cluster-fields.tsv").filter(field => field.line === "header").map(field => field.name);
const clusters = table("clusters.tsv").map(({ id, code_points }) =>
  ({ id, text: String.fromCodePoint(...code_points.split(" ").map(point => parseInt(point, 16))) }));
const layout = Object.fromEntries(table("constants.tsv").map(({ name, value }) => [name, Number(value)]));
const env = process.env;
const work = env.GALLERY_WORK;
const gallery = fileURLToPath(new URL("../..", import.meta.url));

function fail(why) {
  console.error(`${name}: ${why}`);
  process.exit(1);
}

// Resolved from gallery/, where npm installs them, not from this folder.
const installed = createRequire(join(gallery, "package.json"));
const scripts = packages.map(npm => {
  try {
    return pathToFileURL(installed.resolve(npm)).href;
  } catch {
    fail(`npm package ${npm} is not installed: gallery/install installs it`);
  }
});

// Rows run side by side, and chromium may start slowly under their load: the
// limits are for a page that is broken, not slow, and lie well within the
// row's own in gallery/run.
const patience_s = 300;
setTimeout(() => fail(`the terminal was not done after ${patience_s} s`), patience_s * 1000).unref();

const sleep = ms => new Promise(done => setTimeout(done, ms));

// Where the page's answers go: the pty, once there is one.
let answers = null;

// inside writes nothing once it is done, and what it wrote before is on its
// way through the bridge: it has all come once nothing has for this long.
const drain_ms = 250;

// The page drawn with all it was given, and its terminal's picture in FILE.
async function shot(page, file) {
  await page.evaluate(() => drawn());
  await (await page.evaluateHandle(() => picture())).screenshot({ path: file });
}

// $CMD on gallery/tools/pty, the page its terminal; resolves once inside is done
// and its pictures are taken, each once the page has parsed all inside wrote.
async function measure(page) {
  const bridge = spawn(join(gallery, "tools/pty"), [env.CMD], { stdio: ["pipe", "pipe", "inherit"] });
  let done = false;
  bridge.on("exit", status => done || fail(`the terminal's command ended before it was done (status ${status})`));
  bridge.stdin.on("error", error => fail(`the pty took no answer: ${error.message}`));
  answers = bridge.stdin;
  // One queue, so that the page parses the chunks in the order they came.
  let queue = Promise.resolve(), last = Date.now();
  bridge.stdout.on("data", chunk => {
    last = Date.now();
    queue = queue.then(() => page.evaluate(bytes => write(bytes), chunk.toString("base64")));
  });
  await pictures(work, name, async file => {
    while (Date.now() - last < drain_ms) await sleep(50);
    await queue;
    await shot(page, file);
  });
  done = true;
}

const clear = "\x1b[H\x1b[2J", set_2027 = "\x1b[?2027h", reset_2027 = "\x1b[?2027l";

// A second-long pause in a recording has begun once nothing has come for this long.
const quiet_ms = 500;

// script(1) gives tavrin a pty, so the bytes are what a terminal reads:
// the pty's output processing turns each \n into \r\n.  It resolves once
// script's output has closed too, so that every byte has come by then.
function record_tavrin(log, timing) {
  const probe = spawn("script", ["--quiet", "--return", "--log-out", log, "--log-timing", timing,
                                 "--command", '"$TAVRIN"'], { stdio: ["ignore", "ignore", "inherit"] });
  return new Promise(resolve => probe.on("close", resolve)).then(status => {
    if (status !== 0) fail(`tavrin on its pty ended with status ${status}`);
  });
}

// script(1) holds tavrin's pty and offers no way to change its settings
// while tavrin runs, so ONLCR cannot be turned off on it during the pause,
// as tavrin-measure does.  tavrin writes no \r, so each \r before a \n is
// the pty's: what came after the pause is played with those taken out, the
// bytes as tavrin wrote them, and the closing line feed keeps the column.
const as_written = text => text.replace(/\r\n/g, "\n");

// An asciicast v2 of what script(1) logged: each timing line is the delay
// since the one before and the count of bytes the pty gave then.  A code
// point split between two reads is carried to the next.
function asciicast(log, timing) {
  const bytes = readFileSync(log);
  let at = bytes.indexOf(10) + 1, time = 0;
  const decoder = new TextDecoder(), events = [];
  for (const line of readFileSync(timing, "utf8").trim().split("\n")) {
    const [delay, count] = line.split(" ").map(Number);
    time += delay;
    events.push([time, "o", decoder.decode(bytes.subarray(at, at += count), { stream: true })]);
  }
  return events;
}

// Records tavrin once: its events, from second 0, with what came after the
// pause as tavrin wrote it (see as_written), and the second the pause began.
async function record(run) {
  const log = join(work, `${name}.${run}.log`), timing = join(work, `${name}.${run}.timing`);
  await record_tavrin(log, timing);
  const events = asciicast(log, timing);
  const paused = events.findIndex((event, i) => i + 1 < events.length && events[i + 1][0] - event[0] >= quiet_ms / 1000);
  if (paused < 0) fail("tavrin's output never paused");
  for (const event of events.slice(paused + 1)) event[2] = as_written(event[2]);
  return { events, paused: events[paused][0] };
}

// tavrin-measure's three runs, as their fields' names end.
const runs = [["", ""], ["_reset", reset_2027], ["_set", set_2027]];

// The three runs in one cast, in tavrin-measure's order, each after the
// mode change it makes first (which the player ignores) and a clear, with a
// second between them, and the cursor hidden a second after the last;
// resolves with each run's columns, read half-way into its pause and half a
// second after its end.
async function replay(page) {
  const quiet = quiet_ms / 1000, cast = [], times = [];
  let at = 0;
  for (const [run, [, mode]] of runs.entries()) {
    const { events, paused } = await record(run);
    cast.push([at, "o", mode + clear], ...events.map(([time, code, data]) => [at + time, code, data]));
    const end = at + events.at(-1)[0];
    times.push(at + paused + quiet, end + quiet);
    at = end + 2 * quiet;
  }
  cast.push([at, "o", "\x1b[?25l"]);
  const header = { version: 2, width: Number(env.GALLERY_COLUMNS), height: Number(env.GALLERY_ROWS) };
  const text = [header, ...cast].map(line => JSON.stringify(line)).join("\n") + "\n";
  return page.evaluate((...args) => play(...args), text, times);
}

// NAME.line as inside leaves it, in the order of tavrin-measure's fields: a
// recording has the columns alone, "-" for all it cannot be asked (modes,
// its version, what questions would leave) and for the system it ran on.
async function replay_line(page) {
  const columns = await replay(page);
  const value = {};
  for (const [i, [suffix]] of runs.entries()) {
    const [pause, end] = columns.slice(2 * i, 2 * i + 2);
    if (!Number.isInteger(pause)) fail(`no cursor column was read during the pause of run ${i + 1}`);
    if (!Number.isInteger(end)) fail(`no cursor column was read once run ${i + 1} had ended`);
    // At 0 the line feed took the cursor to the margin: that measures nothing.
    value[`pause_column${suffix}`] = pause;
    value[`end_column${suffix}`] = end === 0 ? "-" : end;
    // The only figures worked out outside tavrin-measure, for the one row
    // it cannot run in, by its formulas: cells a copy, whole or to two
    // places, and cells the backspaces moved back.
    const cells = (pause - layout.tag_cells) / layout.copies;
    value[`cells${suffix}`] = Number.isInteger(cells) ? cells : cells.toFixed(2);
    value[`backspaced${suffix}`] = end === 0 ? "-" : pause + layout.label_cells - end;
  }
  value.method = await page.evaluate(() => method);
  const line = field_names.map(field => value[field] ?? "-").join("\t");
  writeFileSync(join(work, `${name}.line`), `${line}\n`);
  // The player is made at the gallery's size and keeps it.
  writeFileSync(join(work, `${name}.size`), `${env.GALLERY_COLUMNS}x${env.GALLERY_ROWS}\n`);
}

// The clusters of clusters.tsv, as tavrin-measure --clusters writes them,
// in one cast of its three runs, each after its mode change: a cluster at
// the margin, one backspace, the line cleared, a second apart, each read
// half a second after it.  The player draws no cursor on the second half
// of a wide glyph, where a backspace may leave it: the rest of the line is
// erased after the backspace, which moves no cursor and leaves a blank
// cell for it to be drawn on.  Then the picture's drawing, as
// gallery/tools/inside draws it (clusters-drawing, beside $CMD), with the
// cursor hidden.  NAME.clusters as inside leaves it: the header's fields
// "-" but the method, and a line a cluster.
async function replay_clusters(page) {
  const cast = [], times = [];
  let at = 0;
  for (const [, mode] of runs) {
    cast.push([at, "o", mode + clear]);
    for (const cluster of clusters)
      for (const bytes of [cluster.text, "\b\x1b[K", "\r\x1b[K"]) {
        cast.push([++at, "o", bytes]);
        times.push(at + 0.5);
      }
    at++;
  }
  const drawing = readFileSync(join(dirname(env.CMD), "clusters-drawing"), "utf8");
  cast.push([++at, "o", "\x1b[?25l" + drawing]);
  const header = { version: 2, width: Number(env.GALLERY_COLUMNS), height: Number(env.GALLERY_ROWS) };
  const text = [header, ...cast].map(line => JSON.stringify(line)).join("\n") + "\n";
  const columns = await page.evaluate((...args) => columnsAt(...args), text, [...times, at + 0.5]);
  const lines = clusters.map(cluster => [cluster.id]);
  for (let run = 0; run < runs.length; run++)
    for (const [i, line] of lines.entries()) {
      const [after, backspaced, cleared] = columns.slice(3 * (run * clusters.length + i)).slice(0, 3);
      if (![after, backspaced, cleared].every(Number.isInteger))
        fail(`no cursor column was read about ${line[0]} in run ${run + 1}`);
      if (cleared !== 0 || backspaced > after) fail(`the cursor went astray about ${line[0]} in run ${run + 1}`);
      line.push(after, after - backspaced);
    }
  const method = await page.evaluate(() => method);
  const head = cluster_header.map(field => field === "method" ? method : "-");
  writeFileSync(join(work, `${name}.clusters`), [head, ...lines].map(line => line.join("\t") + "\n").join(""));
  await (await page.evaluateHandle(() => picture())).screenshot({ path: join(work, `${name}.clusters.shot.png`) });
}

async function shoot() {
  // Without file access from files, a page's module imports are refused.
  const browser = await launch(work, name, "--allow-file-access-from-files");
  const page = await browser.newPage();
  page.on("pageerror", error => fail(`the page failed: ${error.message}`));
  await page.exposeFunction("answer", text => answers?.write(text));
  await page.setViewport({ width: 1280, height: 480, deviceScaleFactor: 1 });
  await page.goto(new URL(`${page_name}.html`, import.meta.url).href);
  // A module page that could not load its terminal never gets that far.
  await page.waitForFunction(() => typeof start === "function", { timeout: 60000 })
    .catch(() => fail(`${page_name}.html never defined start()`));
  await page.evaluate(
    (...args) => start(...args), setting, Number(env.GALLERY_COLUMNS), Number(env.GALLERY_ROWS),
    env.GALLERY_FONT, Number(env.GALLERY_PIXELS), scripts);

  if (await page.evaluate(() => typeof write === "function")) await measure(page);
  else {
    await replay_line(page);
    await shot(page, join(work, `${name}.shot.png`));
    await replay_clusters(page);
  }
  await browser.close();
  // The pty goes once its input closes, and the command, hung up, with it.
  answers?.end();
}

shoot().catch(error => fail(error.message.split("\n")[0]));
