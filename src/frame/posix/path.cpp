/*
 * Returns paths unchanged, because Linux needs no prefix for long ones.
 */
#include "frame/path.h"

namespace quork {

std::filesystem::path LongPath(const std::filesystem::path& path) { return path; }

}  // namespace quork
