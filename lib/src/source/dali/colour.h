// Colour conversions of both programs' DALI command layers, in double precision: RGB and HSV,
// RGB and CIE 1931 x, y. Each program's own wrappers convert types and print their traces.
#pragma once
#include <cstdint>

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
// The components as floats into the given places; a null place is skipped.
void colour_hsv_out(const colour_hsv& c, float* h, float* s, float* v);
void colour_rgb_out(const colour_rgb& c, float* r, float* g, float* b);
// What becomes of a component outside 0..1: its absolute value, clamped to 255 (single-bus), or
// 0 below and 255 above (four-channel).
enum colour_gamut_e { COLOUR_GAMUT_ABS_CLAMP = 0, COLOUR_GAMUT_CLAMP = 1 };
colour_rgb colour_xy_to_rgb(double x, double y, colour_gamut_e gamut = COLOUR_GAMUT_ABS_CLAMP);

// A colour text of the command protocol: hue, saturation and value as three groups of four
// hexadecimal digits ("%04X"), hue clamped to 0..360 and the others to 0..1000; a value group of
// "03E8" or "03e8" (1000) is read as 990. Gives the DALI colour levels of that colour, at most 254
// (255 is MASK, "no change"), and the chromaticity of those levels times 65535. A short or
// missing text reads as zeros from where it ends.
struct colour_text_levels {
    int h, s, v;         // as read, after the clamps
    double R, G, B;      // the converted components, 0..255
    uint8_t r, g, b;     // the DALI levels
    uint16_t X, Y;       // chromaticity of r, g, b
};
colour_text_levels colour_of_hsv_text(const char* text);
