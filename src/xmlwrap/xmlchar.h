// XmlCharPtr owns a string libxml2 allocated (xmlNodeGetContent and the like).
#pragma once

#include <libxml/xmlmemory.h>
#include <libxml/xmlstring.h>

#include <memory>

#include "base/deleter.h"

namespace corvane::xmlwrap {

using XmlCharPtr = std::unique_ptr<xmlChar, Deleter<[](xmlChar* p) { xmlFree(p); }>>;

}  // namespace corvane::xmlwrap
