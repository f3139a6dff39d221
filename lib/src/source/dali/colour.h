// Colour conversions of both programs' DALI command layers, in double precision: RGB and HSV,
// RGB and CIE 1931 x, y. Each program's own wrappers convert types and print their traces.
#pragma once

struct colour_rgb {
    double r, g, b;  // 0..255
};
struct colour_hsv {
    double h, s, v;  // hue in degrees, saturation and value 0..1000
};
struct colour_xy {
    double x, y, z;
};

colour_hsv colour_rgb_to_hsv(double r, double g, double b);
// Any hue is taken modulo 360; (360, 1000, 990) gives exactly (255, 0, 0).
colour_rgb colour_hsv_to_rgb(double h, double s, double v);
// Black (no light) gives x = y = z = 0.
colour_xy colour_rgb_to_xy(double r, double g, double b);
// What becomes of a component outside 0..1: its absolute value, clamped to 255 (single-bus), or
// 0 below and 255 above (four-channel).
enum colour_gamut_e { COLOUR_GAMUT_ABS_CLAMP = 0, COLOUR_GAMUT_CLAMP = 1 };
colour_rgb colour_xy_to_rgb(double x, double y, colour_gamut_e gamut = COLOUR_GAMUT_ABS_CLAMP);
