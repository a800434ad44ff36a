#include "nt_searcher.h"

int NTSearcher::SearchForNTs(CPartition*, int, int, int, int) {
    m_found = 0;
    return 0;
}

bool NTSearcher::HasBcd(CPartition*, void*) {
    return false;
}
