// contents: the package back-ends (content providers).
//
// A session keeps its providers as a vector of pointers in creation order. The session releases only
// the vector; the main program deletes each provider through its virtual destructor and then closes
// the library it came from.
#pragma once

class ContentsProvider {
public:
    ContentsProvider() = default;
    ContentsProvider(const ContentsProvider&) = delete;
    ContentsProvider& operator=(const ContentsProvider&) = delete;
    virtual ~ContentsProvider() = default;
};
