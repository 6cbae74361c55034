// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The base of every line that acts on another line's bytes (pacing, the
// settings check, faults): it forwards every call and every signal to the
// line inside, so that a wrapper overrides only what it changes and
// works on every kind of line alike.
#pragma once

#include "Line.h"

#include <memory>

namespace keypad {

class LineWrapper : public Line {
    Q_OBJECT
public:
    explicit LineWrapper(std::unique_ptr<Line> inner, QObject *parent = nullptr);

    void open() override { m_inner->open(); }
    void close() override { m_inner->close(); }
    bool isOpen() const override { return m_inner->isOpen(); }
    QString name() const override { return m_inner->name(); }
    void unplug() override { m_inner->unplug(); }
    void plugIn() override { m_inner->plugIn(); }

    bool canReturnAfterLoss() const override { return m_inner->canReturnAfterLoss(); }
    std::optional<dev_t> deviceNumber() const override { return m_inner->deviceNumber(); }
    LineStatus status() const override { return m_inner->status(); }

    qint64 bytesAvailable() const override { return m_inner->bytesAvailable(); }
    bool getChar(char *c) override { return m_inner->getChar(c); }
    qint64 read(char *data, qint64 max) override { return m_inner->read(data, max); }
    qint64 peek(char *data, qint64 max) const override { return m_inner->peek(data, max); }

    qint64 bytesToWrite() const override { return m_inner->bytesToWrite(); }
    // What this wrapper holds itself, and what the inner line has not got across.
    qint64 unreadByHost() const override { return bytesToWrite() - m_inner->bytesToWrite() + m_inner->unreadByHost(); }
    void write(const char *data, qint64 size) override { m_inner->write(data, size); }
    void flush() override { m_inner->flush(); }
    void takeWaiting() override { m_inner->takeWaiting(); }
    void discardQueued() override { m_inner->discardQueued(); }

protected:
    Line &inner() const { return *m_inner; }
    // The inner line has new bytes; by default this line has them too.
    virtual void innerReadyRead() { readyRead(); }
    virtual void innerStatusChanged() { emit statusChanged(); }

private:
    std::unique_ptr<Line> m_inner;
};

} // namespace keypad
