#include "vdchain.h"

#include "log_error.h"

namespace rwmgm {
namespace {

constexpr char kSource[] = "vdchain";

class DiskChainImp final : public IDiskChain, public api::CMemBased<DiskChainImp> {
public:
    DiskChainImp(api::ILog* log, api::IMemoryManager* mm)
        : api::CMemBased<DiskChainImp>(mm), m_pLog(log) {}

    Result Close() override;
    Result AddHead(imagemgm::ImageDisk* image, api::IFileIo* files) override;
    Result AddTail(imagemgm::ImageDisk* image, api::IFileIo* files, bool link) override;
    Result CloseTail() override;
    Result CompleteTail() override;
    uint32_t GetChainLength() override;

private:
    struct Node {
        imagemgm::ImageDisk* image;
        api::IFileIo* files;  // null for the parents found below an image
        Node* next;           // towards the base
        Node* prev;           // towards the head
    };

    ~DiskChainImp() override = default;
    // Nodes for the image and its known parents, linked first to last.
    Result MakeNodes(imagemgm::ImageDisk* image, api::IFileIo* files, Node** first, Node** last);
    void FreeNodes(Node* first);
    Result CloseHead();

    api::ILog* m_pLog;
    Node* m_pHead = nullptr;
    Node* m_pTail = nullptr;
};

Result DiskChainImp::MakeNodes(imagemgm::ImageDisk* image, api::IFileIo* files, Node** first,
                               Node** last) {
    *first = *last = nullptr;
    for (imagemgm::ImageDisk* disk = image; disk != nullptr; disk = disk->GetParent()) {
        auto* node = static_cast<Node*>(m_pMemMgr->Malloc(sizeof(Node), uint32_t{0}));
        if (node == nullptr) {
            FreeNodes(*first);
            *first = *last = nullptr;
            return LogError(m_pLog, api::kErrNoMemory, kSource, __LINE__);
        }
        node->image = disk;
        node->files = disk == image ? files : nullptr;
        node->next = nullptr;
        node->prev = *last;
        (*last != nullptr ? (*last)->next : *first) = node;
        *last = node;
    }
    return api::kOk;
}

void DiskChainImp::FreeNodes(Node* first) {
    while (first != nullptr) {
        Node* next = first->next;
        m_pMemMgr->Free(first);
        first = next;
    }
}

Result DiskChainImp::AddHead(imagemgm::ImageDisk* image, api::IFileIo* files) {
    if (image == nullptr || files == nullptr) {
        return LogError(m_pLog, api::kErrInvalid, kSource, __LINE__);
    }
    Node* first = nullptr;
    Node* last = nullptr;
    Result r = MakeNodes(image, files, &first, &last);
    if (r != api::kOk) {
        return r;
    }
    last->image->SetParent(m_pHead != nullptr ? m_pHead->image : nullptr);
    last->next = m_pHead;
    if (m_pHead != nullptr) {
        m_pHead->prev = last;
    } else {
        m_pTail = last;
    }
    m_pHead = first;
    return api::kOk;
}

Result DiskChainImp::AddTail(imagemgm::ImageDisk* image, api::IFileIo* files, bool link) {
    if (image == nullptr || files == nullptr) {
        return LogError(m_pLog, api::kErrInvalid, kSource, __LINE__);
    }
    Node* first = nullptr;
    Node* last = nullptr;
    Result r = MakeNodes(image, files, &first, &last);
    if (r != api::kOk) {
        return r;
    }
    if (m_pTail != nullptr && link) {
        r = m_pTail->image->SetParentLink(image->GetFilePath(0), image);
        if (r != api::kOk) {
            FreeNodes(first);
            return LogError(m_pLog, r, kSource, __LINE__);
        }
    }
    last->image->SetParent(nullptr);
    if (m_pTail != nullptr) {
        m_pTail->image->SetParent(image);
        m_pTail->next = first;
        first->prev = m_pTail;
    } else {
        m_pHead = first;
    }
    m_pTail = last;
    return api::kOk;
}

Result DiskChainImp::CloseHead() {
    Node* node = m_pHead;
    if (node == nullptr) {
        return api::kOk;
    }
    // Each image closes only itself; the chain closes the rest.
    node->image->SetParent(nullptr);
    Result r = node->image->Close();
    m_pHead = node->next;
    if (m_pHead != nullptr) {
        m_pHead->prev = nullptr;
    } else {
        m_pTail = nullptr;
    }
    m_pMemMgr->Free(node);
    return r;
}

Result DiskChainImp::CloseTail() {
    if (m_pTail == nullptr || m_pTail == m_pHead) {
        return LogError(m_pLog, api::kErrInvalid, kSource, __LINE__);
    }
    Node* node = m_pTail;
    node->prev->image->SetParent(nullptr);
    Result r = node->image->Close();
    if (node->files != nullptr) {
        node->files->Destroy();
    }
    m_pTail = node->prev;
    m_pTail->next = nullptr;
    m_pMemMgr->Free(node);
    if (r != api::kOk) {
        LogError(m_pLog, r, kSource, __LINE__);
    }
    return r;
}

Result DiskChainImp::CompleteTail() {
    if (m_pTail == nullptr) {
        return api::kOk;
    }
    Result r = m_pTail->image->SetParentLink(nullptr, nullptr);
    if (r == api::kOk) {
        m_pTail->image->SetParent(nullptr);
    } else {
        LogError(m_pLog, r, kSource, __LINE__);
    }
    return r;
}

uint32_t DiskChainImp::GetChainLength() {
    uint32_t n = 0;
    for (Node* node = m_pHead; node != nullptr; node = node->next) {
        ++n;
    }
    return n;
}

Result DiskChainImp::Close() {
    Result first = api::kOk;
    while (m_pHead != nullptr) {
        Result r = CloseHead();
        if (r != api::kOk) {
            LogError(m_pLog, r, kSource, __LINE__);
            if (first == api::kOk) {
                first = r;
            }
        }
    }
    delete this;
    return first;
}

}  // namespace

Result CreateDiskChain(api::ILog* log, api::IMemoryManager* mm, IDiskChain** out) {
    if (mm == nullptr || out == nullptr) {
        return api::kErrInvalid;
    }
    *out = api::MemNew<DiskChainImp>(mm, log, mm);
    if (*out == nullptr) {
        return LogError(log, api::kErrNoMemory, kSource, __LINE__,
                        "Cannot create DiskChainImp object.");
    }
    return api::kOk;
}

}  // namespace rwmgm
