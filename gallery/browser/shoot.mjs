// Runs tavrin on a pseudo-terminal and shows its output in a terminal core
// that lives in a web page, in a headless chromium; during the pause it asks
// the page where the cursor is, and after the closing write it takes a
// picture of the terminal.
//
//   CHROMIUM=BINARY node shoot.mjs NAME PAGE [SETTING]
//
// PAGE.html beside this file holds the terminal.  A page that takes bytes,
// write(base64), and tells what its terminal sent back, answered(), is
// asked for mode 2027, then fed each chunk the pty gives as it arrives.  A
// page that plays a recording, play(cast, at), gets tavrin's output
// recorded with its timing, as an asciicast, and answers where the cursor
// was at second `at`.  Both kinds offer start(), cursorX(), drawn(),
// picture() and method.
//
// Writes $GALLERY_WORK/NAME.column, NAME.mode_2027, NAME.method and
// NAME.shot.png (uncropped).  Fails with one line on stderr; puppeteer takes
// chromium down on any exit.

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

setTimeout(() => fail("tavrin's output had not all arrived after 20 s"), 20000).unref();

const sleep = ms => new Promise(done => setTimeout(done, ms));

// script(1) gives tavrin a pty, so the bytes are what a terminal reads:
// the pty's output processing turns each \n into \r\n.
function run_tavrin(stdout, log = ["--log-out", "/dev/null"]) {
  const probe = spawn("script", ["--quiet", "--return", ...log, "--command", '"$TAVRIN"'],
                      { stdio: ["ignore", stdout, "inherit"] });
  const ended = new Promise(resolve => probe.on("exit", resolve)).then(status => {
    if (status !== 0) fail(`tavrin on its pty ended with status ${status}`);
  });
  return { probe, ended };
}

// The digit of the terminal's answer to DECRQM for mode 2027, or "-".  A
// cursor position request follows it: once that is answered, the mode's
// answer has had its chance.  Each goes in a write of its own, since a core
// may hand out only one answer a write.  What the questions leave on the
// screen is cleared before tavrin starts.
async function ask_mode_2027(page) {
  for (const question of ["\x1b[?2027$p", "\x1b[6n"])
    await page.evaluate(bytes => write(bytes), btoa(question));
  let answer = "";
  const deadline = Date.now() + 1000;
  while (!/\x1b\[\d+;\d+R/.test(answer) && Date.now() < deadline) {
    await sleep(20);
    answer = await page.evaluate(() => answered());
  }
  await page.evaluate(bytes => write(bytes), btoa("\x1b[H\x1b[2J"));
  return answer.match(/\x1b\[\?2027;(\d+)\$y/)?.[1] ?? "-";
}

// Feeds the chunks as they come; resolves with the column read once the
// output has paused.
async function feed(page) {
  const { probe, ended } = run_tavrin("pipe");
  // One queue, so that chunks are written and the cursor is read in the
  // order things happened.
  let queue = Promise.resolve(), chunks = 0, column;
  probe.stdout.on("data", chunk => {
    const seen = ++chunks;
    queue = queue.then(() => page.evaluate(bytes => write(bytes), chunk.toString("base64")));
    setTimeout(() => {
      if (seen === chunks && column === undefined && probe.exitCode === null)
        queue = queue.then(async () => { column = await page.evaluate(() => cursorX()); });
    }, quiet_ms);
  });
  await ended;
  await queue;
  await page.evaluate(() => write(btoa("\x1b[?25l")));
  return column;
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

// Plays the recording with the cursor hidden once tavrin has ended, as a
// tty's terminal is told; resolves with the column half-way into the pause.
async function replay(page) {
  const log = join(work, `${name}.log`), timing = join(work, `${name}.timing`);
  await run_tavrin("ignore", ["--log-out", log, "--log-timing", timing]).ended;
  const events = asciicast(log, timing);
  const paused = events.findIndex((event, i) => i + 1 < events.length && events[i + 1][0] - event[0] >= quiet_ms / 1000);
  if (paused < 0) fail("tavrin's output never paused");
  events.push([events.at(-1)[0], "o", "\x1b[?25l"]);
  const cast = [{ version: 2, width: Number(env.GALLERY_COLUMNS), height: Number(env.GALLERY_ROWS) }, ...events]
    .map(line => JSON.stringify(line)).join("\n") + "\n";
  return page.evaluate((...args) => play(...args), cast, events[paused][0] + quiet_ms / 1000);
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
    env.GALLERY_FONT, Math.round(Number(env.GALLERY_POINTS) * 96 / 72));

  // A recording cannot be asked anything: its mode 2027 stays "-".
  let mode_2027 = "-", column;
  if (await page.evaluate(() => typeof write === "function")) {
    mode_2027 = await ask_mode_2027(page);
    column = await feed(page);
  } else {
    column = await replay(page);
  }
  if (!Number.isInteger(column)) fail("no cursor column was read during the pause");

  await page.evaluate(() => drawn());
  await (await page.evaluateHandle(() => picture())).screenshot({ path: join(work, `${name}.shot.png`) });
  writeFileSync(join(work, `${name}.column`), `${column}\n`);
  writeFileSync(join(work, `${name}.mode_2027`), `${mode_2027}\n`);
  writeFileSync(join(work, `${name}.method`), `${await page.evaluate(() => method)}\n`);
  await browser.close();
}

shoot().catch(error => fail(error.message.split("\n")[0]));
