// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// What the control protocol may do to the panel and what it may see of it:
// the narrow waist between a client's requests and the form. FormCore is the
// one implementation the program runs, with its window or without; it takes
// every action through the same dispatcher as a click, so a client can do
// nothing a user could not.
// A replay (--replay) presses its keys through it too.
//
//   ControlProtocol, Replay -> ControlSession (press, reset, dismiss, fault, state, seq)
//   ControlSession  -> ControlProtocol (panelChanged, once per event that changed it)
#pragma once

#include "link/FaultParser.h"
#include "link/LineLoss.h"
#include "panel/Display.h"
#include "panel/Lamps.h"
#include "platform/LineStatus.h"

#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

namespace keypad {

// The two lamps by the names clients and events use.
constexpr const char *lampName(Lamp lamp) { return lamp == Lamp::Upper ? "upper" : "lower"; }

// Everything a client can read of the panel at one moment.
struct PanelState {
    quint64 seq = 0;                                   // panel changes so far
    QString display;                                   // what the field shows (empty before the first byte)
    std::array<std::uint8_t, Display::kCells> cells{}; // the stored bytes
    struct LampState {
        bool lit = false;
        bool flashing = false;
        bool operator==(const LampState &) const = default;
    };
    std::array<LampState, 2> lamps{}; // by Lamp
    QString portName;
    bool portOpen = false;
    bool portReopening = false;
    LineStatus line;                 // what the line knows of itself and its host
    LineLossCounters counters;       // bytes the line could not carry, since start
    QJsonValue faultPlan;            // the run's plan (FaultPlan::toJson); null where the line takes no faults
    std::optional<QString> errorBox; // the open box's text
};

class ControlSession {
public:
    virtual ~ControlSession() = default;

    // Presses key 0 to 11 (KeyCodeTable's order) as a click on it does;
    // returns the error that press met, as the box shows it, or empty.
    virtual QString press(int key) = 0;
    // Returns the panel to its start state (as after a start with the port
    // open), closes an open error box and discards what is queued on the line.
    // Returns the error met, or empty.
    virtual QString reset() = 0;
    // Closes the error box as its OK button does; false when none is open.
    virtual bool dismiss() = 0;
    // Adds the fault to the run's plan, or clears the plan (every fault, and
    // an outage under way). Returns why it was refused, or empty.
    virtual QString fault(const FaultCommand &command) = 0;

    // From holdLine to releaseLine, what requests write waits to go on the
    // line; lineHeld says whether anything does. A transport answers its
    // client first and releases the line after: the client waits for the
    // answer, the host reads a key's byte whenever it comes.
    virtual void holdLine() {}
    virtual bool lineHeld() const { return false; }
    virtual void releaseLine() {}

    virtual PanelState state() const = 0;
    virtual quint64 seq() const = 0;

    // Called after every event that changed the panel, once its state is
    // settled (so a state() read there is consistent with seq()).
    virtual void setPanelChanged(std::function<void()> callback) = 0;
};

} // namespace keypad
