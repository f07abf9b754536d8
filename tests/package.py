"""The cases of what ships with the programs, tavrin and tavrin-measure:
their manuals, the installed files, and for the Windows build each
executable's imports and version resource, and the zip.
"""

import re
import subprocess
import tempfile
import zipfile
from pathlib import Path

from common import README, TOP, check, need, vocabulary

# The programs that ship, each with the DLLs its Windows build may import:
# only what every Windows has, so that the one file runs on a clean machine.
PROGRAMS = {
    "tavrin": {"KERNEL32.dll", "msvcrt.dll"},
    # SHELL32 for CommandLineToArgvW, which reads the arguments as typed.
    "tavrin-measure": {"KERNEL32.dll", "msvcrt.dll", "SHELL32.dll"},
}


def executables(command):
    """Each program's Windows executable, beside the tavrin.exe that CTest names."""
    return {name: Path(command[-1]).with_name(f"{name}.exe") for name in PROGRAMS}


def readme_links():
    """Every file the README links to or shows, as its link names it: an
    installed README must find each of them beside it."""
    targets = re.findall(r"\]\(([^)# ]+)", README.read_text("utf-8"))
    return {target for target in targets if not re.match(r"[a-z]+:", target)}


def case_imports(command):
    objdump = "x86_64-w64-mingw32-objdump"
    need(objdump, "and it reads the executables' imports")
    for name, exe in executables(command).items():
        headers = subprocess.run([objdump, "-p", exe], capture_output=True, text=True,
                                 check=True).stdout
        dlls = set(re.findall(r"DLL Name: (\S+)", headers))
        check(dlls <= PROGRAMS[name], f"{exe.name} imports {sorted(dlls)}")


def case_version_resource(command):
    # What Explorer's Properties and installers show: windres reads the
    # resource back out of each executable.  Both are the one product, and
    # each says what it does itself, as CMakeLists.txt describes it.
    windres = "x86_64-w64-mingw32-windres"
    need(windres, "and it reads the executables' version resources")
    cmake = (TOP / "CMakeLists.txt").read_text()
    version = re.search(r"^project\(tavrin VERSION (\d+)\.(\d+)\.(\d+)", cmake, re.M).groups()
    dotted = ".".join(version)
    described = {"tavrin": re.search(r'^ +DESCRIPTION "([^"]+)"', cmake, re.M)[1],
                 "tavrin-measure": re.search(r'^set\(tavrin-measure_DESCRIPTION "([^"]+)"\)', cmake,
                                             re.M)[1]}
    check(len(set(described.values())) == len(PROGRAMS), f"the descriptions are {described}")
    for program, exe in executables(command).items():
        resource = subprocess.run([windres, "-i", exe, "-O", "rc"], capture_output=True,
                                  text=True, check=True).stdout
        check(re.search(rf"^ FILEVERSION {', '.join(version)}, 0$", resource, re.M) and
              re.search(rf"^ PRODUCTVERSION {', '.join(version)}, 0$", resource, re.M),
              f"{exe.name}'s numeric versions are not {dotted}: {resource[:400]}")
        values = dict(re.findall(r'VALUE "(\w+)", "([^"]*)"', resource))
        for name, value in (("FileVersion", dotted), ("ProductVersion", dotted),
                            ("ProductName", "tavrin"), ("FileDescription", described[program]),
                            ("InternalName", program), ("OriginalFilename", exe.name)):
            check(values.get(name) == value,
                  f"{exe.name}'s {name} is {values.get(name)!r}, not {value!r}")
        legal = values.get("LegalCopyright", "")
        check("MIT" in legal, f"{exe.name}'s LegalCopyright {legal!r} does not name the licence")


def case_package(command):
    need("cpack", "and it makes the zip")
    built = executables(command)
    with tempfile.TemporaryDirectory() as out:
        subprocess.run(["cpack", "--config", Path(command[-1]).with_name("CPackConfig.cmake"),
                        "-B", out], capture_output=True, check=True)
        zips = list(Path(out).glob("tavrin-*-win64.zip"))
        check(len(zips) == 1, f"cpack made {[p.name for p in Path(out).iterdir()]}")
        with zipfile.ZipFile(zips[0]) as package:
            top = zips[0].stem
            names = set(package.namelist())
            linked = {f"{top}/{link}" for link in readme_links()}
            programs = {f"{top}/bin/{exe.name}" for exe in built.values()}
            check(programs | {f"{top}/README.md", f"{top}/LICENSE"} | linked <= names,
                  f"the zip holds {sorted(names)}")
            for exe in built.values():
                check(package.read(f"{top}/bin/{exe.name}") == exe.read_bytes(),
                      f"the zip holds another {exe.name} than the one built")


def rendered(manual, formatter):
    """A manual as a reader sees it, in plain ASCII."""
    ran = subprocess.run([*formatter, manual], capture_output=True, text=True)
    check(ran.returncode == 0 and not ran.stderr, f"{formatter[0]}: {ran.stderr}")
    return re.sub(r".\x08", "", ran.stdout)


def listed_fields(text):
    """The manual's list of the line's fields as mandoc renders it: each
    field's name and what it says of it, in order."""
    section = text[text.index("\nOUTPUT\n"):text.index("\n   The copy-safe form\n")]
    items = [block.split(None, 1) for block in section.split("\n\n")[1:]]
    return [(name, " ".join(said.split())) for name, said in items]


def meanings(printed):
    """Each field's meaning in the output of --help fields, its lines joined."""
    said = {}
    for line in printed.splitlines()[1:]:
        if line.startswith("  ") and line[2] != " ":
            name, said[name] = line.split(None, 1)
        else:
            said[name] += " " + line.strip()
    return said


def case_manual(command):
    # Each manual lints clean and renders whole in mandoc and in groff: no
    # sequence split by the macros' idea of punctuation, no bracket moved.
    # tavrin-measure's names every field the program prints, and the
    # gallery's columns of figures are among those fields.
    need("mandoc", "and it lints the manuals")
    need("groff", "and it renders the manuals as man does")
    for program in PROGRAMS:
        lint = subprocess.run(["mandoc", "-Tlint", "-W", "warning", TOP / f"docs/{program}.1"],
                              capture_output=True, text=True)
        check(lint.returncode == 0 and not lint.stdout + lint.stderr,
              f"mandoc: {lint.stdout}{lint.stderr}")
    manual = TOP / "docs/tavrin-measure.1"
    # Under the emulator, as the build runs.
    measure = [*command[:-1], str(Path(command[-1]).with_name("tavrin-measure"))]
    fields = subprocess.run([*measure, "--fields"], capture_output=True, text=True,
                            check=True).stdout.split()
    # And every field of --clusters' lines.
    clustered = subprocess.run([*measure, "--clusters", "--fields"], capture_output=True,
                               text=True, check=True).stdout.split()
    for formatter in (["mandoc", "-T", "ascii"], ["groff", "-mdoc", "-T", "ascii"]):
        text = " ".join(rendered(manual, formatter).split())
        for whole in ("CSI ? 2027 l", "CSI ? 2027 h", "(pause_column - 4) / 3",
                      "pause_column + 8 - end_column"):
            check(whole in text, f"{formatter[0]} does not render {whole!r} whole")
        unnamed = [field for field in fields + clustered
                   if not re.search(rf"\b{field}\b", text)]
        check(not unnamed, f"the manual, rendered by {formatter[0]}, does not name {unnamed}")
    own = {"release", "name", "terminal", "version", "size", "picture", "clusters_picture"}
    with open(TOP / "gallery/data/columns.tsv") as columns:
        figures = [line.split("\t")[0] for line in columns
                   if not line.startswith("#") and not line.startswith("column\t")]
    strange = [column for column in figures if column not in own and column not in fields]
    check(not strange, f"gallery/data/columns.tsv has columns that are no field of the line: {strange}")
    # Its list of fields is the vocabulary's, in order, each saying first
    # what --help fields says of it (mandoc, unlike groff, breaks no word).
    listed = listed_fields(rendered(manual, ["mandoc", "-T", "ascii"]))
    names = [row["name"] for row in vocabulary("fields")]
    check([name for name, _ in listed] == names,
          f"the manual lists the fields {[name for name, _ in listed]}, not {names}")
    helped = meanings(subprocess.run([*measure, "--help", "fields"], capture_output=True,
                                     text=True, check=True).stdout)
    unlike = [name for name, said in listed
              if not (said == helped[name] + "." or
                      any(said.startswith(helped[name] + mark) for mark in (". ", "; ", ": ")))]
    check(not unlike, f"the manual does not begin with the meaning of {unlike}, as --help fields "
                      f"gives it")


def case_install(command):
    need("cmake", "and it installs the build")
    with tempfile.TemporaryDirectory() as prefix:
        subprocess.run(["cmake", "--install", Path(command[-1]).parent, "--prefix", prefix],
                       capture_output=True, check=True)
        installed = {str(p.relative_to(prefix)) for p in Path(prefix).rglob("*") if p.is_file()}
        # Every page that arrived, the gallery's among them, finds every
        # file it links to where its link says.
        broken = [f"{page.relative_to(prefix)}: {link}"
                  for page in Path(prefix).rglob("*.md")
                  for link in re.findall(r"\]\(([^)# ]+)", page.read_text("utf-8"))
                  if not re.match(r"[a-z]+:", link) and not (page.parent / link).is_file()]
    docs = "share/doc/tavrin/"
    linked = {docs + link for link in readme_links()}
    programs = {f"{place}/{program}{suffix}" for program in PROGRAMS
                for place, suffix in (("bin", ""), ("share/man/man1", ".1"))}
    check(programs | {docs + "README.md", docs + "LICENSE"} | linked <= installed,
          f"installed {sorted(installed)}")
    check(not broken, f"installed pages link to files that are not there: {broken[:10]}")


NATIVE_CASES = {
    "manual": case_manual,
    "install": case_install,
}
WINDOWS_CASES = {
    "imports": case_imports,
    "version-resource": case_version_resource,
    "package": case_package,
}
