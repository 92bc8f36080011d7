/*
 * Interns the clipboard protocol's own atom names with one call and fills in the predefined
 * STRING, ATOM and INTEGER atoms from their fixed constants.
 */
#include "os/x11/selection_atoms.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace os::x11 {

SelectionAtoms SelectionAtoms::intern(Display* display) {
    const char* names[] = {"CLIPBOARD", "TARGETS", "TIMESTAMP",    "UTF8_STRING",
                           "TEXT",      "INCR",    "VTL_SELECTION"};
    Atom atoms[7] = {};
    // A single round trip covers all seven names. False creates any atom not yet known to the
    // server.
    XInternAtoms(display, const_cast<char**>(names), 7, False, atoms);
    SelectionAtoms a;
    a.clipboard = atoms[0];
    a.targets = atoms[1];
    a.timestamp = atoms[2];
    a.utf8_string = atoms[3];
    a.text = atoms[4];
    a.incr = atoms[5];
    a.transfer = atoms[6];
    a.string = XA_STRING;
    a.atom = XA_ATOM;
    a.integer = XA_INTEGER;
    return a;
}

}  // namespace os::x11
