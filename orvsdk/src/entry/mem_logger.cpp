#include "mem_logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "core/api/result_codes.h"
#include "stub1/model_root.h"
#include "zodure/zodure.h"

namespace Logger {

uint32_t CLoggerBlockImpl::lastUsedId = 0;

CLoggerBlockImpl::CLoggerBlockImpl()
    : m_id(++lastUsedId), m_text(new (std::nothrow) char[kCapacity + 1]()) {}

CLoggerBlockImpl::~CLoggerBlockImpl() {
    m_size = 0xFFFFFFFF;
}

bool CLoggerBlockImpl::add(const char* text, uint64_t length) {
    if (text == nullptr || length == 0) {
        return true;
    }
    if (m_text == nullptr || m_count + length > m_size) {
        return false;
    }
    std::memcpy(m_text.get() + m_count, text, length);
    m_count += length;
    return true;
}

bool CLoggerBlockImpl::add(const char* text) {
    if (text == nullptr || text[0] == '\0') {
        return true;
    }
    return add(text, std::strlen(text));
}

uint32_t CLoggerBlockImpl::clear() {
    if (m_text != nullptr) {
        std::memset(m_text.get(), 0, kCapacity + 1);
    }
    m_id = ++lastUsedId;
    m_count = 0;
    return m_id;
}

CMemLoggerImpl::CMemLoggerImpl() : m_blocks(new CLoggerBlockImpl[kBlocks]) {}

CMemLoggerImpl::~CMemLoggerImpl() = default;

void CMemLoggerImpl::freeOldest() {
    if (m_count == 0) {
        return;
    }
    m_blocks[m_first].clear();
    m_first = nextIndex(m_first);
    if (--m_count == 0) {
        m_first = 0;
        m_last = 0;
    }
}

void CMemLoggerImpl::clear() {
    while (m_count > 0) {
        freeOldest();
    }
    m_first = 0;
    m_last = 0;
}

void CMemLoggerImpl::clearToId(uint32_t id) {
    while (m_count > 0 && m_blocks[m_first].id() < id) {
        freeOldest();
    }
}

CLoggerBlock* CMemLoggerImpl::currentBlock() {
    if (m_count == 0 && m_size > 0) {
        m_count = 1;
    }
    return &m_blocks[m_last];
}

CLoggerBlock* CMemLoggerImpl::newBlock() {
    if (m_count == m_size) {
        freeOldest();
    }
    const uint32_t previousId = m_blocks[m_last].id();
    if (m_count > 0) {
        m_last = nextIndex(m_last);
    }
    ++m_count;
    // After a clear the ring restarts at 0 and the blocks past the cleared
    // ones still carry their older identifiers: renew such a block, so that
    // identifiers always grow from the oldest block to the newest.
    if (m_count > 1 && m_blocks[m_last].id() <= previousId) {
        m_blocks[m_last].clear();
    }
    return &m_blocks[m_last];
}

bool CMemLoggerImpl::internalAdd(const char* text, uint64_t n) {
    CLoggerBlock* block = currentBlock();
    if (block->size() - block->count() < n) {
        block = newBlock();
    }
    return block->add(text, n);
}

CMemLogger& CMemLoggerImpl::add(const char* text, int64_t length, bool startNewBlock) {
    if (startNewBlock && currentBlock()->count() > 0) {
        newBlock();
    }
    if (text == nullptr || length <= 0 || text[0] == '\0') {
        return *this;
    }
    uint64_t remaining = strnlen(text, static_cast<size_t>(length));
    while (remaining > 0) {
        CLoggerBlock* block = currentBlock();
        uint64_t room = block->size() - block->count();
        if (room == 0) {
            block = newBlock();
            room = block->size();
        }
        const uint64_t take = std::min(remaining, room);
        if (!internalAdd(text, take)) {
            // A block without its buffer: go on in the next one, once.
            newBlock();
            if (!internalAdd(text, take)) {
                break;
            }
        }
        text += take;
        remaining -= take;
    }
    return *this;
}

CMemLogger& CMemLoggerImpl::add(const char* text, bool startNewBlock) {
    if (startNewBlock || (text != nullptr && text[0] != '\0')) {
        add(text, text != nullptr ? static_cast<int64_t>(std::strlen(text)) : 0, startNewBlock);
    }
    return *this;
}

void CMemLoggerImpl::vprintf(const char* format, va_list args) {
    char line[kLineMax] = {};
    utf8vsnprintf(line, sizeof line, format != nullptr ? format : "", args);
    line[kLineMax - 1] = '\0';
    add(line, false);
}

void CMemLoggerImpl::printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
}

uint32_t CMemLoggerImpl::collect(char* dest, uint64_t destSize, uint64_t* needed, uint32_t from,
                                 uint32_t to) {
    if (dest == nullptr && (destSize != 0 || needed == nullptr)) {
        return api::kEngBadParam;
    }
    uint64_t room = 0;
    if (dest != nullptr && destSize > 0) {
        std::memset(dest, 0, destSize);
        room = destSize - 1;
    }
    uint64_t total = 1;
    uint32_t result = 0;
    uint32_t index = m_first;
    uint32_t left = m_count;
    while (left > 0 && m_blocks[index].id() < from) {
        index = nextIndex(index);
        --left;
    }
    char* at = dest;
    for (; left > 0 && m_blocks[index].id() <= to; index = nextIndex(index), --left) {
        const CLoggerBlockImpl& block = m_blocks[index];
        total += block.count();
        const uint64_t copy = std::min(block.count(), room);
        if (copy > 0) {
            std::memcpy(at, block.text(), copy);
            at += copy;
            room -= copy;
        }
        if (copy < block.count()) {
            result = api::kEngNoMemory;
        }
    }
    if (needed != nullptr) {
        *needed = total;
    }
    return result;
}

std::string CMemLoggerImpl::DumpPath() {
    return CModelRoot::DataFolder() + "/logger.txt";
}

void CMemLoggerImpl::dump() {
    // The whole ring and its NUL.
    constexpr uint64_t kWhole = uint64_t{kBlocks} * CLoggerBlockImpl::kCapacity + 1;
    std::vector<char> text(kWhole);
    collect(text.data(), text.size(), nullptr, 0, 0xFFFFFFFF);
    const int fd = OpenPrivateLog(DumpPath());
    if (fd < 0) {
        return;
    }
    WriteAllToLog(fd, text.data(), strnlen(text.data(), text.size()));
    ::close(fd);
}

int OpenPrivateLog(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        ::mkdir(path.substr(0, slash).c_str(), 0700);
    }
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return -1;
    }
    if (::fchmod(fd, 0600) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool WriteAllToLog(int fd, const char* data, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            return false;
        }
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace Logger
