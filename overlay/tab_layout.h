// Layout helpers that the overlay's tabs share: a wrapped hint in the disabled text
// colour, and staying on the line only when the next item still fits.
#pragma once

// The text drawn unformatted (a per-cent sign is only text), wrapped at the window's
// visible right edge, but never narrower than 200/19 fs from the cursor.
void hintText(const char* text);
// SameLine when an item of width fits between the last item and the visible right
// edge; otherwise the next item starts a new line.
void sameLineIfFits(float width);
