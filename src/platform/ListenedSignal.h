// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// Whether a signal has receivers, asked of Qt again only after a connection
// came or went. Qt's own answer looks the signal up and takes a lock at every
// call, which the hot paths paid several times per request with nobody
// listening. The owner tells of every change from its connectNotify and
// disconnectNotify; a change it is not told of (a receiver destroyed without
// a disconnectNotify) can only leave the answer "yes" too long, which costs
// an event nobody hears, never one lost.
#pragma once

#include <atomic>

namespace keypad {

class ListenedSignal {
public:
    // From connectNotify and disconnectNotify, on whichever thread connects.
    void changed() { m_changed.store(true, std::memory_order_release); }

    // ask: the owner's isSignalConnected for the signal.
    template <typename Ask>
    bool listened(Ask ask) const
    {
        if (m_changed.exchange(false, std::memory_order_acq_rel))
            m_listened.store(ask(), std::memory_order_relaxed);
        return m_listened.load(std::memory_order_relaxed);
    }

private:
    mutable std::atomic<bool> m_changed{true};
    mutable std::atomic<bool> m_listened{false};
};

} // namespace keypad
