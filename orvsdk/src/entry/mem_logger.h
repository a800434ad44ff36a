// The in-memory logger: recent text in a fixed ring of 4096-byte blocks.
// Every block carries an identifier that grows with each reuse, so a
// reader can remember the current block's and later collect or discard
// what came before or after it.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>

namespace Logger {

class CLoggerBlock {
public:
    virtual uint32_t id() const = 0;
    virtual const char* text() const = 0;
    virtual uint64_t count() const = 0;
    virtual uint64_t size() const = 0;
    // False, adding nothing, when the text does not fit; a null or empty
    // text adds nothing and gives true.
    virtual bool add(const char* text, uint64_t length) = 0;
    virtual bool add(const char* text) = 0;
    // Empties the block and gives it a new identifier, which it returns.
    virtual uint32_t clear() = 0;
    virtual ~CLoggerBlock() = default;
};

class CLoggerBlockImpl final : public CLoggerBlock {
public:
    static constexpr uint64_t kCapacity = 4096;
    // The identifiers of every block of the process; never reset.
    static uint32_t lastUsedId;

    CLoggerBlockImpl();
    ~CLoggerBlockImpl() override;
    CLoggerBlockImpl(const CLoggerBlockImpl&) = delete;
    CLoggerBlockImpl& operator=(const CLoggerBlockImpl&) = delete;

    uint32_t id() const override { return m_id; }
    const char* text() const override { return m_text.get(); }
    uint64_t count() const override { return m_count; }
    uint64_t size() const override { return m_size; }
    bool add(const char* text, uint64_t length) override;
    bool add(const char* text) override;
    uint32_t clear() override;

private:
    uint32_t m_id;
    uint64_t m_count = 0;
    uint64_t m_size = kCapacity;
    std::unique_ptr<char[]> m_text;  // kCapacity + 1 bytes, the last one always 0
};

class CMemLogger {
public:
    virtual uint32_t count() = 0;
    virtual uint32_t size() = 0;
    virtual void clear() = 0;
    // Frees blocks from the oldest on while their identifier is below id.
    virtual void clearToId(uint32_t id) = 0;
    virtual CLoggerBlock* currentBlock() = 0;
    virtual CMemLogger& add(const char* text, int64_t length, bool startNewBlock) = 0;
    virtual CMemLogger& add(const char* text, bool startNewBlock) = 0;
    virtual void printf(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
    // Copies the text of the blocks in use whose identifiers lie from
    // `from` to `to` into dest, NUL-terminated; *needed (when given)
    // receives the size that holds all of it with its NUL. 0, 0x1001A when
    // it did not all fit (or only measuring: dest null, destSize 0), 0x10060
    // for arguments that ask nothing.
    virtual uint32_t collect(char* dest, uint64_t destSize, uint64_t* needed, uint32_t from,
                             uint32_t to) = 0;
    // The whole ring into "logger.txt" in the engine's logs folder.
    virtual void dump() = 0;
    virtual ~CMemLogger() = default;
};

class CMemLoggerImpl : public CMemLogger {
public:
    static constexpr uint32_t kBlocks = 1024;
    static constexpr size_t kLineMax = 4096;  // printf output, with its NUL

    CMemLoggerImpl();
    ~CMemLoggerImpl() override;
    CMemLoggerImpl(const CMemLoggerImpl&) = delete;
    CMemLoggerImpl& operator=(const CMemLoggerImpl&) = delete;

    uint32_t count() override { return m_count; }
    uint32_t size() override { return m_size; }
    void clear() override;
    void clearToId(uint32_t id) override;
    CLoggerBlock* currentBlock() override;
    CMemLogger& add(const char* text, int64_t length, bool startNewBlock) override;
    CMemLogger& add(const char* text, bool startNewBlock) override;
    void printf(const char* format, ...) override __attribute__((format(printf, 2, 3)));
    uint32_t collect(char* dest, uint64_t destSize, uint64_t* needed, uint32_t from,
                     uint32_t to) override;
    void dump() override;

    uint32_t nextIndex(uint32_t i) const { return (i + 1) % m_size; }
    void freeOldest();
    CLoggerBlock* newBlock();
    bool internalAdd(const char* text, uint64_t n);
    void vprintf(const char* format, va_list args);
    // The block at a ring index (for the log's writer).
    CLoggerBlock& block(uint32_t index) { return m_blocks[index]; }
    uint32_t firstIndex() const { return m_first; }

    // Where dump writes: "logger.txt" in the logs folder.
    static std::string DumpPath();

private:
    uint32_t m_count = 0;
    uint32_t m_size = kBlocks;
    uint32_t m_first = 0;
    uint32_t m_last = 0;
    std::unique_ptr<CLoggerBlockImpl[]> m_blocks;
};

}  // namespace Logger

namespace Logger {

// Opens a log file for writing from its start, emptied, readable by its
// owner only (also when it existed with wider rights); its folder is made
// when missing. -1 when it cannot be opened.
int OpenPrivateLog(const std::string& path);
// Writes all of it to `fd`; false on the first failure.
bool WriteAllToLog(int fd, const char* data, size_t n);

}  // namespace Logger
