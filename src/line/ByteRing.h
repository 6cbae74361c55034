// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// A fixed-capacity FIFO of bytes: the receive and send buffers of a line.
// Nothing is allocated after construction.
#pragma once

#include <QtGlobal>

#include <algorithm>
#include <cstring>
#include <vector>

namespace keypad {

class ByteRing {
public:
    explicit ByteRing(qint64 capacity) : m_data(std::size_t(capacity)) {}

    qint64 size() const { return m_size; }
    qint64 capacity() const { return qint64(m_data.size()); }
    qint64 room() const { return capacity() - m_size; }
    void clear() { m_head = m_size = 0; }

    // Appends as much as fits; returns how much that was.
    qint64 push(const char *data, qint64 n)
    {
        n = std::min(n, room());
        for (qint64 done = 0; done < n;) {
            qint64 run = 0;
            char *dst = back(&run);
            run = std::min(run, n - done);
            std::memcpy(dst, data + done, std::size_t(run));
            grow(run);
            done += run;
        }
        return n;
    }

    bool pop(char *c)
    {
        if (m_size == 0)
            return false;
        *c = m_data[std::size_t(m_head)];
        if (++m_head == capacity())
            m_head = 0;
        --m_size;
        return true;
    }

    // Takes up to max of the oldest bytes; returns how many.
    qint64 pop(char *out, qint64 max)
    {
        const qint64 n = peek(out, max);
        drop(n);
        return n;
    }

    qint64 peek(char *out, qint64 max) const
    {
        const qint64 n = std::min(max, m_size);
        const qint64 first = std::min(n, capacity() - m_head);
        std::memcpy(out, m_data.data() + m_head, std::size_t(first));
        std::memcpy(out + first, m_data.data(), std::size_t(n - first));
        return n;
    }

    // The oldest bytes as one contiguous run, for handing to write(2).
    const char *front(qint64 *n) const
    {
        *n = std::min(m_size, capacity() - m_head);
        return m_data.data() + m_head;
    }
    void drop(qint64 n)
    {
        n = std::min(n, m_size);
        m_head += n;
        if (m_head >= capacity())
            m_head -= capacity();
        m_size -= n;
    }

    // Room at the back as one contiguous run, for read(2) to fill.
    char *back(qint64 *n)
    {
        qint64 tail = m_head + m_size;
        if (tail >= capacity())
            tail -= capacity();
        *n = std::min(room(), capacity() - tail);
        return m_data.data() + tail;
    }
    void grow(qint64 n) { m_size += n; }

private:
    std::vector<char> m_data;
    qint64 m_head = 0;
    qint64 m_size = 0;
};

} // namespace keypad
