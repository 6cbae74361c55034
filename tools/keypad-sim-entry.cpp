// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// keypad-sim-entry: the service image's entry point. Turns the documented
// KEYPAD_* environment variables into the simulator's options and replaces
// itself with the simulator, which so becomes the container's first process
// and gets its stop signal directly. Each value is one argument, as it is:
// nothing here goes through a shell, so a value cannot become another option
// or a command.
//
// With --health it checks instead that the simulator serves its line: it
// connects to the line's port on the loopback and exits 0 if it could.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

#ifndef KEYPAD_ENTRY_PROGRAM
#define KEYPAD_ENTRY_PROGRAM "/usr/bin/keypad-sim"
#endif

// The variables and the options they stand for, in the order given to the
// simulator. A variable that is unset or empty gives nothing.
struct Mapping {
    const char *variable;
    const char *option;
};
constexpr Mapping kOptions[] = {
    {"KEYPAD_CONTROL", "--control"},
    {"KEYPAD_HTTP", "--http"},
    {"KEYPAD_TOKEN_FILE", "--token-file"},
    {"KEYPAD_SEED", "--seed"},
};

const char *setValue(const char *variable)
{
    const char *value = std::getenv(variable);
    return value && *value ? value : nullptr;
}

// KEYPAD_LINE is KIND:[ADDR:]PORT, KIND rfc2217 or tcp.
bool lineOption(const char *line, std::string *option, std::string *address)
{
    const char *colon = std::strchr(line, ':');
    if (!colon)
        return false;
    const std::string kind(line, colon);
    if (kind != "rfc2217" && kind != "tcp")
        return false;
    *option = "--" + kind;
    *address = colon + 1;
    return !address->empty();
}

// The port of [ADDR:]PORT: what follows the last colon.
int portOf(const std::string &address)
{
    const std::string::size_type colon = address.rfind(':');
    const std::string digits = colon == std::string::npos ? address : address.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    const int port = std::stoi(digits);
    return port >= 1 && port <= 65535 ? port : -1;
}

bool connects(int family, const void *loopback, int port)
{
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    int result = -1;
    if (family == AF_INET) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        std::memcpy(&to.sin_addr, loopback, sizeof to.sin_addr);
        result = ::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    } else {
        sockaddr_in6 to{};
        to.sin6_family = AF_INET6;
        to.sin6_port = htons(static_cast<uint16_t>(port));
        std::memcpy(&to.sin6_addr, loopback, sizeof to.sin6_addr);
        result = ::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    }
    ::close(fd);
    return result == 0;
}

int health()
{
    const char *line = setValue("KEYPAD_LINE");
    std::string option;
    std::string address;
    const int port = line && lineOption(line, &option, &address) ? portOf(address) : -1;
    if (port < 0) {
        std::fprintf(stderr, "keypad-sim-entry: --health needs KEYPAD_LINE with a port\n");
        return 2;
    }
    const in_addr v4{htonl(INADDR_LOOPBACK)};
    if (connects(AF_INET, &v4, port) || connects(AF_INET6, &in6addr_loopback, port))
        return 0;
    std::fprintf(stderr, "keypad-sim-entry: nothing serves port %d\n", port);
    return 1;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc == 2 && std::strcmp(argv[1], "--health") == 0)
        return health();

    std::vector<std::string> args{KEYPAD_ENTRY_PROGRAM, "--headless"};
    if (const char *line = setValue("KEYPAD_LINE")) {
        std::string option;
        std::string address;
        if (!lineOption(line, &option, &address)) {
            std::fprintf(stderr, "keypad-sim-entry: KEYPAD_LINE is rfc2217:[ADDR:]PORT or tcp:[ADDR:]PORT\n");
            return 2;
        }
        args.insert(args.end(), {option, address});
    }
    for (const Mapping &mapping : kOptions) {
        if (const char *value = setValue(mapping.variable))
            args.insert(args.end(), {mapping.option, value});
    }
    if (const char *trace = setValue("KEYPAD_TRACE"); trace && std::strcmp(trace, "0") != 0)
        args.emplace_back("--trace");
    args.insert(args.end(), argv + 1, argv + argc);

    std::vector<char *> pointers;
    pointers.reserve(args.size() + 1);
    for (std::string &arg : args)
        pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    ::execv(pointers[0], pointers.data());
    std::fprintf(stderr, "keypad-sim-entry: cannot start %s: %s\n", pointers[0], std::strerror(errno));
    return 127;
}
