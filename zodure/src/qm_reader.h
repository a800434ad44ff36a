// Reader of Qt's binary translation catalogues (.qm) and the process-wide list
// of loaded catalogues. Internal to the library: nothing here is exported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>

// A handle that stands for a missing catalogue wherever handles are passed.
inline constexpr uint32_t kNoCatalogue = 0xFFFFFFFFu;

// ELF hash of a NUL-terminated text; 0 becomes 1, so the empty (or null) text
// hashes to 1 and the top four bits are never set.
uint32_t elfHash(const char* text);

// One catalogue in memory. The catalogue is untrusted input (the privileged
// helper loads these files): every length and offset read from it is checked
// against the block it lies in, so damage only makes texts untranslatable.
class QTranslatorPrivate {
public:
    QTranslatorPrivate() = default;
    QTranslatorPrivate(const QTranslatorPrivate&) = delete;
    QTranslatorPrivate& operator=(const QTranslatorPrivate&) = delete;
    ~QTranslatorPrivate() { clear(); }

    // Reads the whole file into an owned buffer and parses it.
    bool do_load(const char* path);
    // Parses a caller-owned buffer in place; it must outlive the catalogue.
    bool do_load(const uint8_t* data, int length);

    // The first translation of the record whose source text equals text, as a
    // NUL-terminated array of UTF-16 units in machine order (malloc'ed, the
    // caller frees it) with its length in units; null and 0 when none.
    uint16_t* do_translate(const char* text, uint32_t* units) const;

    // Frees the owned buffer and marks every block absent.
    void clear();

private:
    struct Block {
        const uint8_t* data = nullptr;
        uint32_t length = 0;
        bool present() const { return data != nullptr; }
    };

    bool parse(const uint8_t* data, uint32_t length);
    bool inEmptyContext() const;
    bool recordTranslation(uint32_t offset, const char* text, size_t textLength,
                           const uint8_t** translation, uint32_t* translationLength) const;

    uint8_t* m_buffer = nullptr;  // owned catalogue bytes (null for a caller's buffer)
    uint32_t m_bufferLength = 0;
    Block m_messages;
    Block m_hashes;
    Block m_contexts;
    Block m_numerusRules;  // recorded, never used
};

// One loaded catalogue of the list.
struct Translator {
    uint32_t handle = 0;
    int32_t loaded = 0;  // set once the catalogue's bytes belong to it
    QTranslatorPrivate catalogue;
};

// Most recently loaded first; owns its records and is emptied at unload of the
// library by its static destructor.
extern std::list<Translator> g_translatorsList;

// The handle of the newly loaded catalogue (ELF hash of the path), or -1.
int32_t loadQM(const char* path);
// 0 when a catalogue with that handle was found and freed, 1 when none.
int32_t unloadQM(int32_t handle);
// The record with that handle nearest the front of the list, or null.
Translator* GetMessageListByHandle(uint32_t handle);

// UTF-16 units to a new NUL-terminated UTF-8 text (malloc'ed); false and no
// text for a count of 0 or below, or when memory runs out.
bool WideCharToUTF8(const uint16_t* units, int32_t count, char** out);

namespace orvengine::resmsg {

// Translates text through the catalogues of handles (a list ending with 0),
// trying them in order; a new UTF-8 text (released with free) or null.
char* translate(const char* text, const uint32_t* handles);

}  // namespace orvengine::resmsg
