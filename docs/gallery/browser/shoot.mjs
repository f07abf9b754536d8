// Runs tavrin on a pseudo-terminal and hands each chunk the pty gives, as it
// arrives, to xterm.js in a headless chromium; during the pause it asks
// xterm.js where its cursor is, and after the closing write it takes a
// picture of the terminal's cells.
//
//   CHROMIUM=BINARY node shoot.mjs NAME SETTING
//
// Writes $GALLERY_WORK/NAME.column and $GALLERY_WORK/NAME.shot.png (uncropped).
// Fails with one line on stderr; puppeteer takes chromium down on any exit.

import { spawn } from "node:child_process";
import { mkdtempSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import puppeteer from "puppeteer-core";

const [name, setting] = process.argv.slice(2);
const env = process.env;
const work = env.GALLERY_WORK;

// A second-long pause has begun once nothing has come for this long.
const quiet_ms = 500;

function fail(why) {
  console.error(`${name}: ${why}`);
  process.exit(1);
}

setTimeout(() => fail("tavrin's output had not all arrived after 20 s"), 20000).unref();

async function shoot() {
  const browser = await puppeteer.launch({
    executablePath: env.CHROMIUM,
    headless: true,
    userDataDir: mkdtempSync(join(work, `${name}.profile.`)),
    // The network here is closed: nothing should even try to reach it.
    args: [
      ...(process.getuid() === 0 ? ["--no-sandbox"] : []),
      "--disable-gpu", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync",
    ],
  });
  const page = await browser.newPage();
  page.on("pageerror", error => fail(`the page failed: ${error.message}`));
  await page.setViewport({ width: 1280, height: 480, deviceScaleFactor: 1 });
  await page.goto(new URL("page.html", import.meta.url).href);
  await page.evaluate(
    (...args) => start(...args), setting, Number(env.GALLERY_COLUMNS), Number(env.GALLERY_ROWS),
    env.GALLERY_FONT, Math.round(Number(env.GALLERY_POINTS) * 96 / 72));

  // script(1) gives tavrin a pty, so the bytes are what a terminal reads:
  // the pty's output processing turns each \n into \r\n.
  const probe = spawn("script", ["--quiet", "--return", "--command", '"$TAVRIN"', "/dev/null"],
                      { stdio: ["ignore", "pipe", "inherit"] });
  const ended = new Promise(resolve => probe.on("exit", resolve));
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
  const status = await ended;
  await queue;
  if (status !== 0) fail(`tavrin on its pty ended with status ${status}`);
  if (column === undefined) fail("tavrin's output never paused");

  await page.evaluate(() => write(btoa("\x1b[?25l")));
  await page.evaluate(() => drawn());
  await (await page.$(".xterm-screen")).screenshot({ path: join(work, `${name}.shot.png`) });
  writeFileSync(join(work, `${name}.column`), `${column}\n`);
  await browser.close();
}

shoot().catch(error => fail(error.message.split("\n")[0]));
