// Debian's chromium, headless, as the pages of this kind are opened in:
// CHROMIUM is its binary, its profile a folder of the row's own, and the
// network here is closed, so nothing that would reach out is even tried.
// EXTRA are the flags a page needs beyond those.

import { mkdtempSync } from "node:fs";
import { join } from "node:path";
import puppeteer from "puppeteer-core";

export function launch(work, name, ...extra) {
  return puppeteer.launch({
    executablePath: process.env.CHROMIUM,
    headless: true,
    userDataDir: mkdtempSync(join(work, `${name}.profile.`)),
    args: [
      ...(process.getuid() === 0 ? ["--no-sandbox"] : []),
      "--disable-gpu", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", ...extra,
    ],
  });
}
