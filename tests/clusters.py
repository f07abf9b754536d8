"""The cases of tavrin-measure --clusters: its table of contested clusters,
whose two readings tavrin-measure/reckon-clusters works out from the
Unicode Character Database.
"""

import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from common import TOP, Skipped, check

RECKON = TOP / "tavrin-measure" / "reckon-clusters"


def case_readings(command):
    # The table's readings are those the script works out; and a reading
    # changed by hand, in a copy beside a copy of the script, is named.
    if not Path("/usr/share/unicode/EastAsianWidth.txt").is_file():
        raise Skipped("unicode-data is not installed, and the readings come from it")
    ran = subprocess.run([sys.executable, RECKON, "--check"], capture_output=True, text=True)
    check(ran.returncode == 0 and ran.stdout == ran.stderr == "",
          f"exit status {ran.returncode}, printed {ran.stdout!r}, {ran.stderr!r}")
    with tempfile.TemporaryDirectory() as work:
        script = Path(shutil.copy(RECKON, work))
        table = (TOP / "tavrin-measure" / "clusters.tsv").read_text("utf-8")
        rows = table.split("\n")
        at = next(at for at, row in enumerate(rows) if row.startswith("family\t"))
        rows[at] = rows[at].rsplit("\t", 2)[0] + "\t2\t2"
        Path(work, "clusters.tsv").write_text("\n".join(rows), "utf-8")
        ran = subprocess.run([sys.executable, script, "--check"], capture_output=True, text=True)
    check(ran.returncode == 1 and ran.stderr == "reckon-clusters: clusters.tsv: family: sum 2, "
          "one 2; worked out: sum 8, one 2\n",
          f"a drifted table: exit status {ran.returncode}, standard error {ran.stderr!r}")


NATIVE_CASES = {
    "clusters-readings": case_readings,
}
