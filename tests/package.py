"""The cases of what ships with the program: the manual, the installed
files, and for the Windows build the executable's imports and version
resource, and the zip.
"""

import re
import subprocess
import tempfile
import zipfile
from pathlib import Path

from common import README, TOP, check, need


def readme_links():
    """Every file the README links to or shows, as its link names it: an
    installed README must find each of them beside it."""
    targets = re.findall(r"\]\(([^)# ]+)", README.read_text("utf-8"))
    return {target for target in targets if not re.match(r"[a-z]+:", target)}


def case_imports(command):
    # Only what every Windows has, so that the one file runs on a clean machine.
    objdump = "x86_64-w64-mingw32-objdump"
    need(objdump, "and it reads the executable's imports")
    headers = subprocess.run([objdump, "-p", command[-1]], capture_output=True, text=True,
                             check=True).stdout
    dlls = set(re.findall(r"DLL Name: (\S+)", headers))
    check(dlls <= {"KERNEL32.dll", "msvcrt.dll"}, f"the executable imports {sorted(dlls)}")


def case_version_resource(command):
    # What Explorer's Properties and installers show: windres reads the
    # resource back out of the executable.
    windres = "x86_64-w64-mingw32-windres"
    need(windres, "and it reads the executable's version resource")
    resource = subprocess.run([windres, "-i", command[-1], "-O", "rc"], capture_output=True,
                              text=True, check=True).stdout
    version = re.search(r"^project\(tavrin VERSION (\d+)\.(\d+)\.(\d+)",
                        (TOP / "CMakeLists.txt").read_text(), re.M).groups()
    dotted = ".".join(version)
    check(re.search(rf"^ FILEVERSION {', '.join(version)}, 0$", resource, re.M) and
          re.search(rf"^ PRODUCTVERSION {', '.join(version)}, 0$", resource, re.M),
          f"the numeric versions are not {dotted}: {resource[:400]}")
    values = dict(re.findall(r'VALUE "(\w+)", "([^"]*)"', resource))
    for name, value in (("FileVersion", dotted), ("ProductVersion", dotted),
                        ("ProductName", "tavrin")):
        check(values.get(name) == value, f"{name} is {values.get(name)!r}, not {value!r}")
    check(values.get("FileDescription"), "no FileDescription")
    check("MIT" in values.get("LegalCopyright", ""),
          f"LegalCopyright {values.get('LegalCopyright')!r} does not name the licence")


def case_package(command):
    need("cpack", "and it makes the zip")
    program = Path(command[-1])
    with tempfile.TemporaryDirectory() as out:
        subprocess.run(["cpack", "--config", program.with_name("CPackConfig.cmake"), "-B", out],
                       capture_output=True, check=True)
        zips = list(Path(out).glob("tavrin-*-win64.zip"))
        check(len(zips) == 1, f"cpack made {[p.name for p in Path(out).iterdir()]}")
        with zipfile.ZipFile(zips[0]) as package:
            top = zips[0].stem
            names = set(package.namelist())
            linked = {f"{top}/{link}" for link in readme_links()}
            check({f"{top}/bin/tavrin.exe", f"{top}/README.md", f"{top}/LICENSE"} | linked <= names,
                  f"the zip holds {sorted(names)}")
            check(package.read(f"{top}/bin/tavrin.exe") == program.read_bytes(),
                  "the zip holds another tavrin.exe than the one built")


def case_manual(command):
    need("mandoc", "and it lints the manual")
    manual = TOP / "docs/tavrin.1"
    lint = subprocess.run(["mandoc", "-Tlint", "-W", "warning", manual], capture_output=True,
                          text=True)
    check(lint.returncode == 0 and not lint.stdout + lint.stderr, f"mandoc: {lint.stdout}{lint.stderr}")


def case_install(command):
    need("cmake", "and it installs the build")
    with tempfile.TemporaryDirectory() as prefix:
        subprocess.run(["cmake", "--install", Path(command[-1]).parent, "--prefix", prefix],
                       capture_output=True, check=True)
        installed = {str(p.relative_to(prefix)) for p in Path(prefix).rglob("*") if p.is_file()}
    docs = "share/doc/tavrin/"
    linked = {docs + link for link in readme_links()}
    check({"bin/tavrin", "share/man/man1/tavrin.1", docs + "README.md", docs + "LICENSE"} | linked
          <= installed, f"installed {sorted(installed)}")


NATIVE_CASES = {
    "manual": case_manual,
    "install": case_install,
}
WINDOWS_CASES = {
    "imports": case_imports,
    "version-resource": case_version_resource,
    "package": case_package,
}
