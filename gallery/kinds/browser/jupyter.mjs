// Jupyter's terminal in a headless chromium, used as a person would: the
// server asked for a terminal, its page opened, the window sized until the
// shell in it has the gallery's size, and $CMD (gallery/tools/inside, which
// runs tavrin-measure) typed into that shell; the pictures are taken as
// pictures.mjs says, and inside leaves the figures.
//
//   CHROMIUM=BINARY JUPYTER_URL=URL JUPYTER_TOKEN=TOKEN node jupyter.mjs NAME PAGE
//
// URL is the server's, TOKEN its token, which goes in no command line; PAGE
// is "terminals", below which the page of a terminal the server is asked
// for has its name, or "lab", JupyterLab's page, whose launcher starts one.
// Writes $GALLERY_WORK/NAME.shot.png, and NAME.clusters.shot.png where the
// clusters were measured (uncropped).  A page that throws and then shows no
// terminal, every script of it served by the server here, fails so for
// anyone who opens it: what it threw goes in $GALLERY_WORK/NAME.broken, in
// place of a picture, and the row does not work as packaged.  Fails with
// one line on stderr; puppeteer takes chromium down on any exit.

import { existsSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { launch } from "./chromium.mjs";
import { pictures } from "./pictures.mjs";

const [name, page_path] = process.argv.slice(2);
const env = process.env;
const work = env.GALLERY_WORK, url = env.JUPYTER_URL, token = env.JUPYTER_TOKEN;
const columns = Number(env.GALLERY_COLUMNS), rows = Number(env.GALLERY_ROWS);

function fail(why) {
  console.error(`${name}: ${why}`);
  process.exit(1);
}

// As in shoot.mjs: limits for a server or a page that is broken, not slow.
const patience_s = 300;
setTimeout(() => fail(`the terminal was not done after ${patience_s} s`), patience_s * 1000).unref();
const sleep = ms => new Promise(done => setTimeout(done, ms));

// The server's REST API, with the token in a header, which also spares the
// request the cross-site check that a browser's form would need.
function api(path, method = "GET") {
  return fetch(new URL(`api/${path}`, url), { method, headers: { Authorization: `token ${token}` } });
}

// The server listens once it answers; a Python server's start is slow on a
// machine busy with other rows.
async function served() {
  for (let tries = 0; tries < 1200; tries++) {
    const status = await api("status").then(answer => answer.status, () => 0);
    if (status === 200) return;
    if (status !== 0) fail(`the server answered ${status} to api/status`);
    await sleep(100);
  }
  fail("the server never answered");
}

// Waits for FILE, which a command typed into the shell writes, and takes it.
async function taken(file) {
  for (let tries = 0; tries < 600; tries++) {
    if (existsSync(file)) {
      const text = readFileSync(file, "utf8");
      if (text.endsWith("\n")) { rmSync(file); return text; }
    }
    await sleep(100);
  }
  fail(`the shell never wrote ${file}`);
}

// The shell's size as stty has it, "COLUMNS ROWS", at a window of WIDTH by
// HEIGHT pixels, once the page has fitted its terminal to it.
async function size_at(page, width, height) {
  await page.setViewport({ width, height, deviceScaleFactor: 1 });
  await sleep(1000);
  const file = join(work, `${name}.stty`);
  await page.keyboard.type(`stty size > ${file}.new && mv ${file}.new ${file}\n`);
  const [stty_rows, stty_columns] = (await taken(file)).trim().split(" ").map(Number);
  return [stty_columns, stty_rows];
}

// A window that gives the shell the gallery's size: the cell's size comes
// from two windows 200 pixels apart, and then the window is moved by the
// cells it is off, a few times at most.  A size never reached is measured as
// it is, as inside does with a terminal that keeps a size of its own.
async function fit(page) {
  let width = 800, height = 400;
  const [c1, r1] = await size_at(page, width, height);
  const [c2, r2] = await size_at(page, width + 200, height + 200);
  if (c2 <= c1 || r2 <= r1) fail("the terminal does not follow its window's size");
  const cell_width = 200 / (c2 - c1), cell_height = 200 / (r2 - r1);
  width += 200, height += 200;
  let [c, r] = [c2, r2];
  for (let tries = 0; tries < 4 && (c !== columns || r !== rows); tries++) {
    width += Math.round((columns - c + 0.5) * cell_width);
    height += Math.round((rows - r + 0.5) * cell_height);
    [c, r] = await size_at(page, width, height);
  }
}

// The first error the page threw, and when, while it showed no terminal;
// once it shows one, an error fails the row.
let thrown = null, shown = false;
const settling_ms = 10000;

// What the page threw, its first line, with no byte of it that could move
// a terminal's cursor, for the log.
function broken() {
  const said = thrown.message.split("\n")[0].replace(/[\x00-\x1f\x7f-\x9f]/g, "?");
  writeFileSync(join(work, `${name}.broken`), `the page failed: ${said}\n`);
  process.exit(0);
}

// The page that shows a terminal, and its screen: terminals/NAME, or lab's
// launcher, whose Terminal card is clicked, as a person would.  A page that
// threw is given a few seconds more to show one all the same, which would
// make its error the row's failure, not its terminal's.
async function opened(page) {
  const address = new URL(page_path === "lab" ? "lab" : `${page_path}/`, url);
  if (page_path !== "lab") {
    const made = await api("terminals", "POST");
    if (!made.ok) fail(`the server made no terminal: ${made.status}`);
    address.pathname += (await made.json()).name;
  }
  address.searchParams.set("token", token);
  await page.goto(address.href);
  if (page_path === "lab") {
    const card = await page.waitForSelector(".jp-LauncherCard[title*='terminal' i]", { timeout: 120000 })
      .catch(() => fail("the launcher showed no Terminal card"));
    await card.click();
  }
  for (const given = Date.now(); Date.now() - given < 120000; await sleep(100)) {
    const screen = await page.$(".xterm-screen");
    if (screen && thrown) fail(`the page failed: ${thrown.message}`);
    if (screen) { shown = true; return screen; }
    if (thrown && Date.now() - thrown.at > settling_ms) broken();
  }
  fail(`${address.pathname} showed no terminal`);
}

async function shoot() {
  await served();
  // The page's server is on this machine.
  const browser = await launch(work, name);
  const page = await browser.newPage();
  page.on("pageerror", error => {
    if (shown) fail(`the page failed: ${error.message}`);
    thrown ??= { message: error.message, at: Date.now() };
  });
  await page.setViewport({ width: 800, height: 400, deviceScaleFactor: 1 });
  const screen = await opened(page);
  await screen.click();
  await fit(page);
  await page.keyboard.type(`${env.CMD}\n`);
  await pictures(work, name, async file => {
    // What inside wrote last is on its way through the server's websocket.
    await sleep(1000);
    await (await page.$(".xterm-screen")).screenshot({ path: file });
  });
  await browser.close();
}

shoot().catch(error => fail(error.message.split("\n")[0]));
