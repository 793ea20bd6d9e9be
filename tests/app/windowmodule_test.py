#!/usr/bin/env python3
"""The program and its window module as built: the program maps no widget or
graphics library, and the module holds none of the program's own code, so
every singleton of the layers below the window exists once.

    python3 windowmodule_test.py build/quillan build/quillan-window.so [-v]
"""

import re
import subprocess
import sys
import unittest

PROGRAM = MODULE = None

# Libraries only a window needs: Qt's widgets and GUI (and the D-Bus module
# QtGui pulls in), OpenGL, X11 and xcb, fonts and images.
WINDOW_LIBRARIES = re.compile(
    r"^(libQt6(Widgets|Gui|DBus|XcbQpa|OpenGL)|libGL|libEGL|libOpenGL|libX|libxcb|libxkb|"
    r"libfreetype|libfontconfig|libharfbuzz|libpng|libICE|libSM)")

# Symbols every linked object defines for itself.
OWN_TO_EVERY_OBJECT = {"_init", "_fini", "__bss_start", "_edata", "_end"}


def libraries(path):
    out = subprocess.run(["ldd", path], capture_output=True, text=True, check=True).stdout
    return [line.split()[0] for line in out.splitlines() if line.strip()]


def dynamic_symbols(path, defined):
    """(kind, demangled name) of the dynamic symbols path defines, or needs."""
    flag = "--defined-only" if defined else "--undefined-only"
    out = subprocess.run(["nm", "-D", "-C", flag, path], capture_output=True, text=True, check=True).stdout
    symbols = {}
    for line in out.splitlines():
        parts = line.split(maxsplit=2) if defined else line.split(maxsplit=1)
        if defined and len(parts) == 3:
            symbols[parts[2]] = parts[1]
        elif not defined and len(parts) == 2:
            symbols[parts[1]] = parts[0]
    return symbols


class ProgramTest(unittest.TestCase):
    def test_maps_no_widget_or_graphics_library(self):
        found = [name for name in libraries(PROGRAM) if WINDOW_LIBRARIES.match(name)]
        self.assertEqual(found, [], f"{PROGRAM} needs libraries only a window needs")

    def test_the_module_brings_the_window_libraries(self):
        names = libraries(MODULE)
        self.assertTrue(any(name.startswith("libQt6Widgets") for name in names), names)


class ModuleTest(unittest.TestCase):
    def test_defines_none_of_the_programs_code(self):
        program = dynamic_symbols(PROGRAM, defined=True)
        module = dynamic_symbols(MODULE, defined=True)
        # Strong definitions in both would be two copies of one function or
        # object; inline functions and templates (weak, unique) are merged
        # by the loader into the program's.
        strong = {name for name, kind in module.items() if kind in "TDBR" and name not in OWN_TO_EVERY_OBJECT}
        twice = sorted(name for name in strong if program.get(name, "") in list("TDBR"))
        self.assertEqual(twice, [], "defined in both the program and the module")

    def test_takes_the_layers_below_from_the_program(self):
        program = dynamic_symbols(PROGRAM, defined=True)
        needed = dynamic_symbols(MODULE, defined=False)
        for name in ("quillan::TApplication::Instance()", "quillan::TBridge::staticMetaObject", "quillan::ReportLine(quillan::TPriority, std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > const&)"):
            with self.subTest(name=name):
                self.assertIn(name, needed)
                self.assertIn(program.get(name), ("T", "D", "B", "R"))

    def test_names_its_build_and_entry(self):
        module = dynamic_symbols(MODULE, defined=True)
        self.assertIn("QuillanWindowBuild", module)
        self.assertIn("QuillanWindowModule", module)


if __name__ == "__main__":
    PROGRAM, MODULE = sys.argv[1], sys.argv[2]
    del sys.argv[1:3]
    unittest.main()
