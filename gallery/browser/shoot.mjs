// Runs tavrin on a pseudo-terminal twice and shows its output in a terminal
// core that lives in a web page, in a headless chromium: the first run in
// the state the terminal starts in, the second after mode 2027 was set.
// Each run asks the page for mode 2027, clears the screen, and reads where
// the cursor is during the pause and once tavrin has ended; after the
// second run's closing write it takes a picture of the terminal.
//
//   CHROMIUM=BINARY node shoot.mjs NAME PAGE [SETTING]
//
// PAGE.html beside this file holds the terminal.  A page that takes bytes,
// write(base64), and tells what its terminal sent back, answered(), is
// asked for mode 2027, then fed each chunk the pty gives as it arrives.  A
// page that plays a recording, play(cast, times), gets both runs recorded
// with their timing, as one asciicast, and answers where the cursor was at
// each of those seconds.  Both kinds offer start(), cursorX(), drawn(),
// picture() and method.
//
// Writes $GALLERY_WORK/NAME.raw, one line of tab-separated fields: for each
// run the mode 2027 digit (or "-"), the pause column and the end column
// (or "-"), then the method; and NAME.shot.png (uncropped).  Fails with one
// line on stderr; puppeteer takes chromium down on any exit.

import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import puppeteer from "puppeteer-core";

const [name, page_name, setting = ""] = process.argv.slice(2);
const env = process.env;
const work = env.GALLERY_WORK;

// A second-long pause has begun once nothing has come for this long.
const quiet_ms = 500;

function fail(why) {
  console.error(`${name}: ${why}`);
  process.exit(1);
}

setTimeout(() => fail("tavrin's two runs had not all arrived after 30 s"), 30000).unref();

const sleep = ms => new Promise(done => setTimeout(done, ms));

const clear = "\x1b[H\x1b[2J", set_2027 = "\x1b[?2027h", reset_2027 = "\x1b[?2027l";

// script(1) gives tavrin a pty, so the bytes are what a terminal reads:
// the pty's output processing turns each \n into \r\n.  `ended` waits for
// script's output to close too, so that every byte has come by then.
function run_tavrin(stdout, log = ["--log-out", "/dev/null"]) {
  const probe = spawn("script", ["--quiet", "--return", ...log, "--command", '"$TAVRIN"'],
                      { stdio: ["ignore", stdout, "inherit"] });
  const ended = new Promise(resolve => probe.on("close", resolve)).then(status => {
    if (status !== 0) fail(`tavrin on its pty ended with status ${status}`);
  });
  return { probe, ended };
}

// script(1) holds tavrin's pty and offers no way to change its settings
// while tavrin runs, so ONLCR cannot be turned off on it during the pause.
// tavrin writes no \r, so each \r before a \n is the pty's: what came after
// the pause is fed with those taken out, the bytes as tavrin wrote them,
// and the closing line feed keeps the column as it would with ONLCR off.
const as_written = text => text.replace(/\r\n/g, "\n");

const write_text = (page, text) => page.evaluate(bytes => write(bytes), btoa(text));

// The digit of the terminal's answer to DECRQM for mode 2027, or "-".  A
// cursor position request follows it: once that is answered, the mode's
// answer has had its chance.  Each goes in a write of its own, since a core
// may hand out only one answer a write.  Only what came back after these
// questions counts, not the run before's answers.
async function ask_mode_2027(page) {
  const before = (await page.evaluate(() => answered())).length;
  for (const question of ["\x1b[?2027$p", "\x1b[6n"]) await write_text(page, question);
  let answer = "";
  const deadline = Date.now() + 1000;
  while (!/\x1b\[\d+;\d+R/.test(answer) && Date.now() < deadline) {
    await sleep(20);
    answer = (await page.evaluate(() => answered())).slice(before);
  }
  return answer.match(/\x1b\[\?2027;(\d+)\$y/)?.[1] ?? "-";
}

// Feeds the chunks as they come; resolves with the column read once the
// output has paused and the column read once tavrin has ended.
async function feed(page) {
  const { probe, ended } = run_tavrin("pipe");
  // One queue, so that chunks are written and the cursor is read in the
  // order things happened.
  let queue = Promise.resolve(), chunks = 0, paused = false, pause;
  probe.stdout.on("data", chunk => {
    const seen = ++chunks;
    const bytes = paused ? Buffer.from(as_written(chunk.toString("latin1")), "latin1") : chunk;
    queue = queue.then(() => page.evaluate(bytes => write(bytes), bytes.toString("base64")));
    setTimeout(() => {
      if (seen === chunks && !paused && probe.exitCode === null) {
        paused = true;
        queue = queue.then(async () => { pause = await page.evaluate(() => cursorX()); });
      }
    }, quiet_ms);
  });
  await ended;
  await queue;
  return { pause, end: await page.evaluate(() => cursorX()) };
}

// Both runs in a page that takes bytes, the first as the core starts, the
// second after mode 2027 was set; then mode 2027 is put back as it was (only
// a "reset" answer needs a word) and the cursor hidden, as a tty's terminal
// is told, before the picture.
async function feed_runs(page) {
  const runs = [];
  for (const before of ["", set_2027]) {
    if (before) await write_text(page, before);
    const mode = await ask_mode_2027(page);
    // A terminal that does not parse the question may print part of it.
    await write_text(page, clear);
    runs.push({ mode, ...await feed(page) });
  }
  if (runs[0].mode === "2") await write_text(page, reset_2027);
  await write_text(page, "\x1b[?25l");
  return runs;
}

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
  await run_tavrin("ignore", ["--log-out", log, "--log-timing", timing]).ended;
  const events = asciicast(log, timing);
  const paused = events.findIndex((event, i) => i + 1 < events.length && events[i + 1][0] - event[0] >= quiet_ms / 1000);
  if (paused < 0) fail("tavrin's output never paused");
  for (const event of events.slice(paused + 1)) event[2] = as_written(event[2]);
  return { events, paused: events[paused][0] };
}

// A recording cannot be asked anything: its mode fields stay "-".  Both
// runs go into one cast, each after a clear, the second after mode 2027 is
// set, with a second between them, and the cursor hidden a second after the
// last; resolves with each run's column half-way into its pause and half a
// second after its end.
async function replay(page) {
  const quiet = quiet_ms / 1000, cast = [], times = [];
  let at = 0;
  for (const [run, text] of [[1, clear], [2, set_2027 + clear]]) {
    const { events, paused } = await record(run);
    cast.push([at, "o", text], ...events.map(([time, code, data]) => [at + time, code, data]));
    const end = at + events.at(-1)[0];
    times.push(at + paused + quiet, end + quiet);
    at = end + 2 * quiet;
  }
  cast.push([at, "o", "\x1b[?25l"]);
  const header = { version: 2, width: Number(env.GALLERY_COLUMNS), height: Number(env.GALLERY_ROWS) };
  const text = [header, ...cast].map(line => JSON.stringify(line)).join("\n") + "\n";
  const [pause, end, pause_set, end_set] = await page.evaluate((...args) => play(...args), text, times);
  return [{ mode: "-", pause, end }, { mode: "-", pause: pause_set, end: end_set }];
}

async function shoot() {
  const browser = await puppeteer.launch({
    executablePath: env.CHROMIUM,
    headless: true,
    userDataDir: mkdtempSync(join(work, `${name}.profile.`)),
    // The network here is closed: nothing should even try to reach it.
    // Without file access from files, a page's module imports are refused.
    args: [
      ...(process.getuid() === 0 ? ["--no-sandbox"] : []),
      "--disable-gpu", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--allow-file-access-from-files",
    ],
  });
  const page = await browser.newPage();
  page.on("pageerror", error => fail(`the page failed: ${error.message}`));
  await page.setViewport({ width: 1280, height: 480, deviceScaleFactor: 1 });
  await page.goto(new URL(`${page_name}.html`, import.meta.url).href);
  // A module page that could not load its terminal never gets that far.
  await page.waitForFunction(() => typeof start === "function", { timeout: 5000 })
    .catch(() => fail(`${page_name}.html never defined start()`));
  await page.evaluate(
    (...args) => start(...args), setting, Number(env.GALLERY_COLUMNS), Number(env.GALLERY_ROWS),
    env.GALLERY_FONT, Number(env.GALLERY_PIXELS));

  const runs = await page.evaluate(() => typeof write === "function") ? await feed_runs(page) : await replay(page);
  const fields = [];
  for (const [i, { mode, pause, end }] of runs.entries()) {
    const run = ["the first run", "the run with mode 2027 set"][i];
    if (!Number.isInteger(pause)) fail(`no cursor column was read during the pause of ${run}`);
    if (!Number.isInteger(end)) fail(`no cursor column was read once ${run} had ended`);
    // At 0 the line feed took the cursor to the margin: that measures nothing.
    fields.push(mode, pause, end === 0 ? "-" : end);
  }

  await page.evaluate(() => drawn());
  await (await page.evaluateHandle(() => picture())).screenshot({ path: join(work, `${name}.shot.png`) });
  fields.push(await page.evaluate(() => method));
  writeFileSync(join(work, `${name}.raw`), `${fields.join("\t")}\n`);
  await browser.close();
}

shoot().catch(error => fail(error.message.split("\n")[0]));
