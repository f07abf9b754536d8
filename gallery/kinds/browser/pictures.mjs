// A row's two pictures, for the pages of this kind, as gallery/lib/common.sh's
// pictures takes them for the others: once gallery/tools/inside has drawn
// the clusters (NAME.clusters-done), theirs, after which inside is told
// (NAME.clusters-taken) and draws the pattern again; once it is done
// (NAME.done), the pattern's.  A row whose clusters were not measured has
// no clusters-done, and only the one picture.  SHOT(FILE) takes one,
// uncropped: NAME.clusters.shot.png, then NAME.shot.png, which
// gallery/kinds/browser/run crops.

import { existsSync, writeFileSync } from "node:fs";
import { join } from "node:path";

const sleep = ms => new Promise(done => setTimeout(done, ms));
async function appeared(...files) {
  while (!files.some(file => existsSync(file))) await sleep(50);
}

export async function pictures(work, name, shot) {
  const base = join(work, name), done = `${base}.done`;
  await appeared(`${base}.clusters-done`, done);
  if (!existsSync(done)) {
    await shot(`${base}.clusters.shot.png`);
    writeFileSync(`${base}.clusters-taken`, "");
    await appeared(done);
  }
  await shot(`${base}.shot.png`);
}
