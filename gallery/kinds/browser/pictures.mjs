// A row's two pictures, for the pages of this kind, as gallery/lib/common.sh's
// pictures takes them for the others: once gallery/tools/inside is done
// (NAME.done), the pattern's; then, where the clusters follow
// (NAME.clusters-next), it is told (NAME.taken), measures and draws them,
// and once it has (NAME.clusters-done), theirs, but where they failed
// (NAME.clusters-failed) or could not be drawn (NAME.clusters-undrawn).  SHOT(FILE) takes one, uncropped: NAME.shot.png,
// then NAME.clusters.shot.png, which gallery/kinds/browser/run crops.

import { existsSync, writeFileSync } from "node:fs";
import { join } from "node:path";

const sleep = ms => new Promise(done => setTimeout(done, ms));
async function appeared(file) {
  while (!existsSync(file)) await sleep(50);
}

export async function pictures(work, name, shot) {
  const base = join(work, name);
  await appeared(`${base}.done`);
  await shot(`${base}.shot.png`);
  if (!existsSync(`${base}.clusters-next`)) return;
  writeFileSync(`${base}.taken`, "");
  await appeared(`${base}.clusters-done`);
  if (![".clusters-failed", ".clusters-undrawn"].some(ending => existsSync(base + ending)))
    await shot(`${base}.clusters.shot.png`);
}
