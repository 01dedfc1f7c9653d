#pragma once

// Integer division and remainder rounding towards minus infinity, for the
// geometry formulas that floor (C++'s / and % truncate towards zero).
namespace ui {

constexpr int floor_div(int a, int b)
{
    const int q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

constexpr int floor_mod(int a, int b)
{
    return a - floor_div(a, b) * b;
}

} // namespace ui
