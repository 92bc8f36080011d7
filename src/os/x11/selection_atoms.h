#pragma once

// The atoms of the clipboard selection protocol, interned once per connection.

struct _XDisplay;

namespace os::x11 {

struct SelectionAtoms {
    static SelectionAtoms intern(_XDisplay* display);

    unsigned long clipboard = 0;
    unsigned long targets = 0;
    unsigned long timestamp = 0;
    unsigned long utf8_string = 0;
    unsigned long string = 0;  // ISO 8859-1 text
    unsigned long text = 0;    // any text form; answered as UTF8_STRING
    unsigned long incr = 0;
    unsigned long atom = 0;
    unsigned long integer = 0;
    unsigned long transfer = 0;  // the property our own conversions land in
};

}  // namespace os::x11
