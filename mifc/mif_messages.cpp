// Message codes, texts, the sink and the highest-severity state.
#include "mifc/mif_messages.h"

#include <cstdio>
#include <cstring>

#include "mifc/mif_catalogue.h"

// Index = catalogue id of the code's text. The order is fixed: stored ids follow it.
const std::uint16_t mif_message_codes[MIF_MESSAGE_ROWS] = {
    1530, 1643, 1703, 2101, 2533, 2641, 2691, 2741, 3105, 3106,
    3201, 3202, 3203, 3204, 3301, 3306, 3307, 3401, 3417, 3503,
    3509, 3510, 3511, 3512, 3513, 3514, 3515, 3518, 3519, 3520,
    3522, 3523, 3524, 3525, 3528, 3529, 3537, 3553, 3559, 3562,
    3563, 3565, 3569, 3571, 3578, 3579, 3580, 3603, 3608, 3609,
    3611, 3612, 3613, 3615, 3616, 3626, 3629, 3653, 3659, 3661,
    3662, 3663, 3664, 3665, 3668, 3669, 3670, 3671, 3674, 3678,
    3679, 3684, 3685, 3686, 3689, 3694, 3695, 3696, 3703, 3709,
    3710, 3711, 3712, 3713, 3714, 3715, 3716, 3727, 3728, 3729,
    3738, 3753, 3760, 3762, 3774, 3778, 3803, 3809, 3811, 3812,
    3813, 3815, 3817, 3819, 3821, 3824, 3828, 3829, 3840, 3878,
    3892, 4406, 4531, 4532, 3581, 4631, 4681, 4731, 4732, 4781,
    4782, 4831, 4931, 4900,
};

namespace {

constexpr const char kUnloadable[] = "DMI9999: Unable to load message string.";

// Catalogue texts are copied into a buffer of this many characters before they
// are formatted, as the texts were once loaded from a string table.
constexpr std::size_t kLoadSize = 230;

struct MessageState {
    mif_message_sink sink = nullptr;
    void* context = nullptr;
    int highest = MIF_SEV_NONE;
    int count = 0;
    bool fatal = false;
};

MessageState g_msg;

std::size_t copy_text(const char* text, char* buf, std::size_t size) {
    if (size == 0) return 0;
    std::size_t n = std::strlen(text);
    if (n >= size) n = size - 1;
    std::memcpy(buf, text, n);
    buf[n] = '\0';
    return n;
}

}  // namespace

int mif_code_class(int code) {
    if (code < 0) return 0;
    return code / 1000 * 1000;
}

int mif_message_id(int code) {
    for (int i = 0; i < MIF_MESSAGE_ROWS; ++i) {
        if (mif_message_codes[i] == code) return i;
    }
    return MIF_MESSAGE_FALLBACK_ID;
}

std::size_t mif_message_text_id(int id, int line, int column, char* buf, std::size_t size) {
    if (!buf || size == 0) return 0;
    const char* format = mif_catalogue_string(id);
    char loaded[kLoadSize];
    if (!format || std::strlen(format) >= sizeof loaded) return copy_text(kUnloadable, buf, size);
    std::memcpy(loaded, format, std::strlen(format) + 1);
    // The format is ours (compiled in, two %d each), never text from a MIF file.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = std::snprintf(buf, size, loaded, line, column);
#pragma GCC diagnostic pop
    if (n < 0) return copy_text(kUnloadable, buf, size);
    return static_cast<std::size_t>(n) < size ? static_cast<std::size_t>(n) : size - 1;
}

std::size_t mif_message_text(int code, int line, int column, char* buf, std::size_t size) {
    return mif_message_text_id(mif_message_id(code), line, column, buf, size);
}

void mif_set_sink(mif_message_sink sink, void* context) {
    g_msg.sink = sink;
    g_msg.context = context;
}

int mif_report(int line, int column, int code) {
    // The phase already ended: whatever its code still says on the way out is
    // a consequence of the fatal message, not news for the user.
    if (g_msg.fatal) return 0;
    int cls = mif_code_class(code);
    char text[MIF_MESSAGE_TEXT_SIZE];
    mif_message_text(code, line, column, text, sizeof text);
    ++g_msg.count;
    if (g_msg.sink) g_msg.sink(g_msg.context, code, line, column, text);
    if (cls > g_msg.highest) g_msg.highest = cls;
    if (cls >= MIF_SEV_FATAL) g_msg.fatal = true;
    return cls;
}

int mif_highest_severity() { return g_msg.highest; }

bool mif_severity_allows_commit() { return g_msg.highest <= MIF_SEV_WARNING; }

int mif_message_count() { return g_msg.count; }

void mif_phase_begin() { g_msg.fatal = false; }

bool mif_fatal() { return g_msg.fatal; }

void mif_messages_reset() { g_msg = MessageState{}; }
