#pragma once

// Points, sizes and rectangles of the desktop's global coordinate space (origin at the top-left
// corner of the main display, y growing downwards).

namespace os::cg {

struct Point {
    double x = 0;
    double y = 0;
};

struct Size {
    double width = 0;
    double height = 0;
};

struct Rect {
    Point origin;
    Size size;
};

}  // namespace os::cg
