// Pixel fixtures for the GIF writer's tests, shared by the unit and the peer tests.
#pragma once

#include "tests/support/test_support.h"

#include <vector>

// A row of pixels whose pairs, each new, fill every slot the probe sequence of the pair (1, 2)
// can reach; the row ends with that pair, for which no slot is left. It mirrors the encoder's hash
// of (prefix, pixel) pairs over 5003 slots with probe steps 1, 3, 5, ... Started with 2, the pixels
// after the clear (2, then the rest) find the table as the first pixel did.
inline Bytes ProbeExhaustingPixels(BYTE bFirst = 0)
{
    const int kSlots = 5003;
    auto land = [&](const std::vector<bool>& taken, int a, int b) {
        int h = ((b << 5) ^ a) % kSlots;
        for (int step = 1; step <= kSlots; step += 2) {
            if (!taken[size_t(h)])
                return h;
            h = (h + step) % kSlots;
        }
        return -1;
    };
    std::vector<bool> taken(kSlots, false), target(kSlots, false), used(65536, false);
    int h = ((2 << 5) ^ 1) % kSlots, cTarget = 0;
    for (int step = 1; step <= kSlots; step += 2) {
        cTarget += target[size_t(h)] ? 0 : 1;
        target[size_t(h)] = true;
        h = (h + step) % kSlots;
    }
    used[1 * 256 + 2] = true;  // kept for the end
    Bytes pixels = {bFirst};
    while (cTarget > 0) {
        int a = pixels.back(), pick = -1;
        for (int b = 0; b < 256 && pick < 0; b++)
            if (!used[size_t(a * 256 + b)] && land(taken, a, b) >= 0 && target[size_t(land(taken, a, b))])
                pick = b;
        for (int b = 0; b < 256 && pick < 0; b++)
            if (!used[size_t(a * 256 + b)])
                pick = b;
        used[size_t(a * 256 + pick)] = true;
        int slot = land(taken, a, pick);
        taken[size_t(slot)] = true;
        if (target[size_t(slot)]) {
            target[size_t(slot)] = false;
            cTarget--;
        }
        pixels.push_back(BYTE(pick));
    }
    if (used[size_t(pixels.back() * 256 + 1)]) {  // one more new pair, so that the pair to reach 1 is new
        int a = pixels.back(), pick = 0;
        while (used[size_t(a * 256 + pick)] || used[size_t(pick * 256 + 1)])
            pick++;
        pixels.push_back(BYTE(pick));
    }
    pixels.push_back(1);  // a new pair to reach 1, then the pair with nowhere to go
    pixels.push_back(2);
    pixels.push_back(3);
    return pixels;
}
