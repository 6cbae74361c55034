// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// What the program settles with the C library and Qt before Qt's application
// object exists.
#pragma once

namespace keypad {

// An event that carries a burst's bytes (watch, --trace, --record) makes and
// frees some tens of KiB of text; keeps the freed heap for the next one.
void keepFreedHeap();

// Whether a window could be shown: a display to open, or a platform named
// that needs none.
bool haveDisplay();

// Qt's own event dispatcher in place of GLib's, for the application and every
// thread started after it: a request's pass of the loop costs a quarter less
// CPU without GLib's sources, locks and its poll's bookkeeping, and nothing of
// ours needs GLib's loop.
void useQtEventDispatcher();

// Without a window, the application's thread waits on an epoll set of our
// own (platform/EpollDispatcher.h) rather than polling every descriptor on
// each pass; Qt's dispatcher stays where the kernel gives no epoll set.
void useEpollDispatcher();

// Qt's platform plugins say a few things on every start that are no news to
// a user; passes on only what may matter.
void quietenToolkitMessages();

} // namespace keypad
