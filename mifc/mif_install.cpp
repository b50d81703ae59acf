// mif_install: tokenise, parse, and commit when nothing worse than a warning
// was reported.
#include <mutex>
#include <new>

#include "mifc/mif_commit.h"
#include "mifc/mif_grammar.h"
#include "mifc/mif_lex.h"
#include "mifc/mif_messages.h"
#include "mifc/mif_source.h"
#include "mifc/mifc.h"

namespace {

const mif_sink* g_sink = nullptr;

// One compile at a time: the model, token list and messages are the process's.
std::mutex g_compiler_lock;

void forward(void* context, int code, int line, int column, const char* text) {
    const mif_sink* s = static_cast<const mif_sink*>(context);
    if (!s || !s->fn) return;
    mif_message msg{static_cast<std::uint16_t>(code), line, column, text};
    s->fn(s->context, msg);
}

// Releases the model, the token list and the message state.
void mif_reset() {
    mif_model_reset();
    mif_lex_reset();
    mif_messages_reset();
    mif_set_block(MIF_BLOCK_NONE);
    g_sink = nullptr;
}

// Memory ran out inside a phase: the fatal no-memory message of the block the
// parser stood in (the token list's own when tokenising).
void report_no_memory(bool parsing) {
    if (!parsing) {
        mif_report(0, 0, MIF_MSG_FILE_ERROR);
        return;
    }
    const int block = mif_current_block();
    const mif_token* t = tok_current();
    const int line = t ? t->line : 0, column = t ? t->column : 0;
    const int code = block == MIF_BLOCK_NONE ? +MIF_MSG_NO_MEMORY_OUTSIDE_BLOCK
                                            : MIF_SEV_FATAL + mif_block_base(block) + MIF_BLOCK_NO_MEMORY;
    mif_report(line, column, code);
}

// Steps 3 to 9 of the install, with the source open.
int install_open_source(std::uint32_t* component_id, int* event_kind, bool commit = true,
                        const mif_db_lock* lock = nullptr) {
    mif_phase_begin();
    int result = MIF_SEV_FATAL;
    try {
        result = mif_tokenize();
    } catch (const std::bad_alloc&) {
        report_no_memory(false);
        result = MIF_SEV_FATAL;
    }
    // Information and warnings, lexical ones included, do not stop the parse.
    if (result <= MIF_SEV_WARNING) {
        mif_phase_begin();
        try {
            result = mif_parse();
        } catch (const std::bad_alloc&) {
            report_no_memory(true);
            result = MIF_SEV_FATAL;
        }
        if (mif_fatal()) result = MIF_SEV_FATAL;
    }
    mif_source_close();

    int rc;
    std::uint32_t id = 0;
    if (result > MIF_SEV_WARNING) rc = MIF_COMPILE_FAILED;
    else if (!commit) rc = MIF_INSTALLED;
    else rc = mif_commit(&id, lock) ? MIF_INSTALLED : MIF_COMMIT_FAILED;

    mif_lex_reset();
    mif_set_sink(nullptr, nullptr);
    if (rc == MIF_INSTALLED) {
        if (component_id) *component_id = id;
        if (event_kind) *event_kind = MIF_EVENT_COMPONENT_ADDED;
    }
    mif_reset();
    return rc;
}

int begin(const mif_sink* sink, std::uint32_t* component_id, int* event_kind) {
    if (component_id) *component_id = 0;
    if (event_kind) *event_kind = 0;
    mif_reset();
    g_sink = sink;
    mif_set_sink(sink && sink->fn ? forward : nullptr, const_cast<mif_sink*>(sink));
    return 0;
}

}  // namespace

int mif_install(const char* path, const mif_sink* sink, std::uint32_t* component_id, int* event_kind) {
    return mif_install_stepped(path, sink, nullptr, component_id, event_kind);
}

int mif_install_stepped(const char* path, const mif_sink* sink, const mif_db_lock* lock,
                        std::uint32_t* component_id, int* event_kind) {
    std::lock_guard compiler(g_compiler_lock);
    begin(sink, component_id, event_kind);
    if (!path || mif_source_open(path) != 0) {
        mif_reset();
        return MIF_COMPILE_FAILED;  // no message: the caller knows which file it was
    }
    return install_open_source(component_id, event_kind, true, lock);
}

int mif_install_memory(const void* data, std::size_t size, const mif_sink* sink,
                       std::uint32_t* component_id, int* event_kind, const mif_db_lock* lock) {
    std::lock_guard compiler(g_compiler_lock);
    begin(sink, component_id, event_kind);
    if (mif_source_open_memory(data, size) != 0) {
        mif_reset();
        return MIF_COMPILE_FAILED;
    }
    return install_open_source(component_id, event_kind, true, lock);
}

int mif_compile(const char* path, const mif_sink* sink) {
    std::lock_guard compiler(g_compiler_lock);
    begin(sink, nullptr, nullptr);
    if (!path || mif_source_open(path) != 0) {
        mif_reset();
        return MIF_COMPILE_FAILED;
    }
    return install_open_source(nullptr, nullptr, false);
}
