"""The documentation against the tree it describes.

CodeLayoutTest: docs/code-layout.md names every folder and source file of the
tree, and names none that is gone. A section whose heading names a folder
(## `bridge/`) holds that folder's files, named without the folder
(`bridge.h`); a name with a "/" in it is taken from the top of the tree.

LinkTest: every link between README.md and the pages of docs/ leads to a file
that exists and, with a "#", to a heading of that file; README.md links every
page and the man page names every page.

Run: python3 tests/docs/docs_test.py SOURCE_DIR [unittest arguments]
"""

import os
import re
import sys
import unittest

SOURCE_DIR = ""

# What counts as a source file: code and the scripts and build pieces beside it.
SOURCE_SUFFIXES = (".cpp", ".h", ".in", ".py", ".sh", ".cmake")
# Folders that hold no source of the project: build trees, the fuzzers' inputs.
SKIPPED = re.compile(r"^(build[^/]*|tests/fuzz/corpus)(/|$)")

LAYOUT = "docs/code-layout.md"


def without_code_blocks(text):
    """The lines of a Markdown text outside its fenced code blocks, numbered from 1."""
    inside = False
    for number, line in enumerate(text.split("\n"), 1):
        if line.startswith("```"):
            inside = not inside
            continue
        if not inside:
            yield number, line


def source_files(root):
    """Every source file under root, as a path from root, hidden folders left out."""
    found = set()
    for folder, subfolders, files in os.walk(root):
        relative = os.path.relpath(folder, root)
        relative = "" if relative == "." else relative + "/"
        subfolders[:] = [name for name in subfolders
                         if not name.startswith(".") and not SKIPPED.match(relative + name)]
        for name in files:
            if name.endswith(SOURCE_SUFFIXES):
                found.add(relative + name)
    return found


def layout_names(text):
    """The folders (from headings) and files the layout page names, each with
    the line that names it first."""
    folders, files = {}, {}
    current = None
    for number, line in without_code_blocks(text):
        names = re.findall(r"`([^`\s]+)`", line)
        if line.startswith("#"):
            folder = next((name for name in names if name.endswith("/")), None)
            current = folder
            if folder:
                folders.setdefault(folder, number)
            continue
        for name in names:
            if not re.match(r"^[\w@+-][\w.@+/-]*$", name) or not name.endswith(SOURCE_SUFFIXES):
                continue
            if "/" in name:
                path = name
            elif current:
                path = current + name
            else:
                continue
            files.setdefault(path, number)
    return folders, files


class CodeLayoutTest(unittest.TestCase):
    def setUp(self):
        with open(os.path.join(SOURCE_DIR, LAYOUT), encoding="utf-8") as page:
            self.folders, self.files = layout_names(page.read())

    def test_every_folder_it_names_exists(self):
        gone = [f"{LAYOUT}:{line}: folder {folder} does not exist"
                for folder, line in sorted(self.folders.items())
                if not os.path.isdir(os.path.join(SOURCE_DIR, folder))]
        if gone:
            self.fail("\n" + "\n".join(gone))

    def test_every_file_it_names_exists(self):
        gone = [f"{LAYOUT}:{line}: {path} is named but does not exist; remove or correct its line"
                for path, line in sorted(self.files.items())
                if not os.path.isfile(os.path.join(SOURCE_DIR, path))]
        if gone:
            self.fail("\n" + "\n".join(gone))

    def test_every_source_file_is_named(self):
        missing = [f"{path} is not named in {LAYOUT}; add it to the table of "
                   f"{os.path.dirname(path) + '/' if '/' in path else 'the top folder'}"
                   for path in sorted(source_files(SOURCE_DIR) - set(self.files))]
        if missing:
            self.fail("\n" + "\n".join(missing))

    def test_every_folder_with_sources_has_a_section(self):
        missing = sorted({os.path.dirname(path) + "/" for path in source_files(SOURCE_DIR) if "/" in path}
                         - set(self.folders))
        missing = [f"{folder} has no section (## `{folder}`) in {LAYOUT}" for folder in missing]
        if missing:
            self.fail("\n" + "\n".join(missing))


def heading_anchors(text):
    """The anchors a Markdown viewer makes of a text's headings."""
    anchors = set()
    for _, line in without_code_blocks(text):
        match = re.match(r"^#+\s+(.*)$", line)
        if match:
            slug = re.sub(r"[^\w\- ]", "", match.group(1).strip().lower()).replace(" ", "-")
            anchors.add(slug)
    return anchors


def pages(root):
    """README.md and the pages of docs/, as paths from root."""
    found = ["README.md"]
    docs = os.path.join(root, "docs")
    found += sorted("docs/" + name for name in os.listdir(docs) if name.endswith(".md"))
    return found


class LinkTest(unittest.TestCase):
    def test_every_link_between_the_pages_leads_somewhere(self):
        broken = []
        texts = {}
        for page in pages(SOURCE_DIR):
            with open(os.path.join(SOURCE_DIR, page), encoding="utf-8") as file:
                texts[page] = file.read()
        for page, text in texts.items():
            for number, line in without_code_blocks(text):
                for target in re.findall(r"\]\(([^)\s]+)\)", line):
                    if re.match(r"^[a-z]+:", target):
                        continue
                    path, _, anchor = target.partition("#")
                    resolved = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
                    where = f"{page}:{number}: link {target}"
                    if not os.path.exists(os.path.join(SOURCE_DIR, resolved)):
                        broken.append(f"{where}: {resolved} does not exist")
                    elif anchor:
                        if resolved not in texts:
                            with open(os.path.join(SOURCE_DIR, resolved), encoding="utf-8") as file:
                                texts[resolved] = file.read()
                        if anchor not in heading_anchors(texts[resolved]):
                            broken.append(f"{where}: {resolved} has no heading #{anchor}")
        if broken:
            self.fail("\n" + "\n".join(broken))

    def test_the_readme_stays_short_and_links_every_page(self):
        with open(os.path.join(SOURCE_DIR, "README.md"), encoding="utf-8") as file:
            readme = file.read()
        self.assertLess(readme.count("\n"), 300, "README.md has grown past 300 lines; move sections into docs/")
        unlinked = [page for page in pages(SOURCE_DIR)[1:] if f"]({page})" not in readme]
        if unlinked:
            self.fail("pages of docs/ that README.md does not link: " + ", ".join(unlinked))

    def test_the_man_page_names_every_page(self):
        with open(os.path.join(SOURCE_DIR, "packaging/quillan.1"), encoding="utf-8") as file:
            named = set(re.findall(r"[\w-]+\.md", file.read().replace("\\-", "-")))
        unnamed = [page for page in pages(SOURCE_DIR)[1:] if os.path.basename(page) not in named]
        if unnamed:
            self.fail("pages of docs/ that packaging/quillan.1 (SEE ALSO) does not name: " + ", ".join(unnamed))


if __name__ == "__main__":
    SOURCE_DIR = sys.argv.pop(1)
    unittest.main()
