// The start of a hardened static PIE in C++ with one output stream: the locale that every
// std::ostream sets up, and the relocation of the library's tables.
#include <ostream>

int main()
{
    const std::ostream out(nullptr);
    return out.rdbuf() == nullptr ? 0 : 1;
}
