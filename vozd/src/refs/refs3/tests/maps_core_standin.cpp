// A stand-in for the transaction core while its own source is not built:
// the expression stack the light AVL tables search with, nothing more.
// Compiled only when refs3_trctx.cpp is absent.
#include "vozd/src/refs/refs3/refs3_keys.h"
#include "vozd/src/refs/refs3/refs3_table.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

CmsTransactionCore::CmsTransactionCore(CFileSystemRefs* volume, api::IBaseMemoryManager* mm,
                                       api::IBaseLog* log)
    : Volume(volume),
      Flags(0),
      ReuseWord(0),
      Expressions{},
      ExpressionCount(0),
      CoreFlags(0),
      Flags2(0),
      m_mm(mm),
      m_log(log) {}

SmsExpression* CmsTransactionCore::GetActiveExpression() {
    return ExpressionCount == 0 ? nullptr : ExpressionSlot(ExpressionCount - 1u);
}

SmsExpression* CmsTransactionCore::PushActiveExpression(CmsTable* table, const CmsKey* key,
                                                        const SmsPropertyDef* def,
                                                        uint32_t flags) {
    if (ExpressionCount >= ExpressionCapacity())
        return nullptr;
    SmsExpression* e = ExpressionSlot(ExpressionCount++);
    e->Key = key;
    e->PropertyDef = def;
    e->Table = table;
    e->KeyRule = def != nullptr ? CmsKeyRules::SelectRule(def->KeyType, def->PropertyFlags)
                                : nullptr;
    e->Flags = flags;
    return e;
}

}  // namespace VOZD
