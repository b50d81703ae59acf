// The call section: the unit of every exchange between Kavel and its clients.
//
// A call section is a memfd. Its first 108 bytes are the call header (32-bit
// little-endian fields at the offsets below); the payload follows: a command
// block with its confirm buffer right behind it, an event block, or a
// NUL-terminated text. Messages are (number, wParam, lParam) posts of the
// platform message queues; a section travels as a descriptor attached to the
// message (SCM_RIGHTS), and the receiver stores the descriptor number it got
// in the header field where the sender's "duplicated handle" belongs.
//
// How each message travels on Linux:
//   client -> service (the window endpoint of class "Kavel", title
//   "DMI Service Layer 01.03.02"):
//     1025 connect        descriptors [section, client eventfd]; lParam unused.
//                         The service stores its descriptor numbers at 48
//                         (section) and 56 (event), and replies by setting
//                         the event after writing the call status (36).
//     1027, 1028 command  descriptors [section]; lParam unused.
//     1029 event block    descriptors [section] (component interfaces).
//     1033 text ack       descriptors [section].
//     1026 disconnect     lParam = the client's own process id; no section.
//     1056 answer         lParam = the token at offset 104 of the section.
//     1072 return         lParam = the token at offset 60 of the section.
//   service -> client (the client thread's queue, (pid, thread id of 32)):
//     1027, 1028 done     lParam = the client's own descriptor number (52).
//     1029 indication     descriptors [new section]; lParam 0.
//     1033 text           descriptors [new section]; lParam 0.
//     1026 released       lParam 0 (the channel closes after a failed start).
//
// Fields that held addresses on Windows (the service view at 60 and 104, the
// response and indication routines at 72 and 76, management handles, the
// confirm buffer address) hold 32-bit tokens: a value is meaningful only to
// the process that issued it, which maps it back through its own table and
// refuses one it does not know. The confirm buffer address written by the
// service is the offset of the confirm buffer from the start of the command
// block (its command length), so it is never 0 for a block in a section.
#pragma once

#include <cstdint>

inline constexpr std::uint32_t CALL_TAG = 71887;  // 0x118CF
inline constexpr std::uint32_t CALL_HEADER_SIZE = 108;

inline constexpr std::uint32_t CH_SIZE = 0;
inline constexpr std::uint32_t CH_TAG = 4;
inline constexpr std::uint32_t CH_MESSAGE = 8;
inline constexpr std::uint32_t CH_CALL_NUMBER = 16;
inline constexpr std::uint32_t CH_CREATOR = 20;
inline constexpr std::uint32_t CH_CLIENT_PROCESS = 24;
inline constexpr std::uint32_t CH_CLIENT_THREAD = 32;
inline constexpr std::uint32_t CH_CALL_STATUS = 36;
inline constexpr std::uint32_t CH_CI_STATUS = 40;
inline constexpr std::uint32_t CH_ANSWER_STATUS = 44;
inline constexpr std::uint32_t CH_SERVICE_HANDLE = 48;
inline constexpr std::uint32_t CH_CLIENT_HANDLE = 52;
inline constexpr std::uint32_t CH_CLIENT_EVENT = 56;
inline constexpr std::uint32_t CH_SERVICE_VIEW = 60;
inline constexpr std::uint32_t CH_INTERFACE_HANDLE = 68;
inline constexpr std::uint32_t CH_RESPONSE_ROUTINE = 72;
inline constexpr std::uint32_t CH_ANSWER_LEVEL = 72;
inline constexpr std::uint32_t CH_INDICATION_ROUTINE = 76;
inline constexpr std::uint32_t CH_VALUE_OFFSET = 76;
inline constexpr std::uint32_t CH_ACCESS_ROUTINE = 80;
inline constexpr std::uint32_t CH_ARRIVAL_VIEW = 104;
inline constexpr std::uint32_t CH_PAYLOAD = 108;

// Connect options, in the connect section's reserved word at offset 28 (0
// from clients that know none). With CONNECT_EVENT_ENDS_ONLY the client's
// event is set for the connect and for calls that end at once, but not for a
// call that was accepted and will be completed by a message: a client that
// waits for that message (Lumora) is then not woken twice per command.
inline constexpr std::uint32_t CH_CONNECT_OPTIONS = 28;
inline constexpr std::uint32_t CONNECT_EVENT_ENDS_ONLY = 0x1;

// Message numbers of the channel.
enum sl_message : std::uint32_t {
    SLM_CONNECT = 1025,
    SLM_DISCONNECT = 1026,  // also: the channel was released (service to client)
    SLM_COMMAND = 1027,
    SLM_COMMAND_ALT = 1028,
    SLM_EVENT = 1029,       // component interface's event block / indication
    SLM_STEP = 1030,        // worker thread to itself
    SLM_TEXT = 1033,
    SLM_RELEASE = 1040,     // cancel to a component interface / release inside the service
    SLM_CI_REQUEST = 1056,  // instrumentation request and answer
    SLM_RETURN = 1072,      // a client is done with a section the service made
};

// Call status of a connect that was not accepted.
inline constexpr std::uint32_t CALL_CONNECT_REFUSED = 24577;

// The window a client looks for.
inline constexpr const char* SL_WINDOW_CLASS = "Kavel";
inline constexpr const char* SL_WINDOW_TITLE = "DMI Service Layer 01.03.02";
inline constexpr const char* SL_VERSION_TEXT = "ZEL WIN32 SL Ver. 01.03.02";
inline constexpr const char* SL_DMI_VERSION_TEXT = "DMI 1.1";
inline constexpr const char* SL_NAMED_EVENT = "ZEL-DMI-SL-DI";
