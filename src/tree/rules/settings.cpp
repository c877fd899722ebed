/*
 * Answers from the run's options which pages and files are taken and how many files are handled
 * together. A file can be chosen by its extension and by its shard, a page by its old and new
 * resolution. The functions keep no state and only read the settings.
 */
#include "tree/rules/settings.h"

#include <algorithm>
#include <cstdint>
#include <string>

std::string from_values_text(const tree_options &settings)
{
    std::string text;
    for (const std::int32_t v : settings.from)
        text += (text.empty() ? "" : ",") + std::to_string(v);
    return text;
}

bool page_to_change(const tree_options &settings, std::int32_t old_dpi)
{
    return page_to_change(settings, old_dpi, settings.new_dpi);
}

bool page_to_change(const tree_options &settings, std::int32_t old_dpi, std::int32_t new_dpi)
{
    // Tested first, so a page already at the new value is left alone even when from lists it.
    if (old_dpi == new_dpi)
        return false;
    return settings.from.empty() ||
           std::find(settings.from.begin(), settings.from.end(), old_dpi) != settings.from.end();
}

std::uint64_t path_hash(const std::string &path)
{
    std::uint64_t h = 14695981039346656037u;
    for (const char c : path) {
        // This is 64-bit FNV-1a. The cast keeps bytes above 127 from being sign-extended, so a
        // path hashes alike wherever char is signed or not.
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211u;
    }
    return h;
}

bool in_shard(const tree_options &settings, const std::string &path)
{
    // The first test also prevents a modulo by 0. Shards count from 0.
    return settings.shards <= 1 || path_hash(path) % settings.shards == settings.shard;
}

bool has_taken_suffix(const tree_options &settings, const std::string &name)
{
    for (const std::string &extension : settings.extensions) {
        const std::size_t n = extension.size() + 1;
        if (name.size() < n || name[name.size() - n] != '.')
            continue;
        bool same = true;
        for (std::size_t k = 0; k + 1 < n && same; ++k) {
            const char c = name[name.size() - n + 1 + k];
            // Only the name is lowered, so the extensions must be held in lower case, without
            // their dot.
            same = (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == extension[k];
        }
        if (same)
            return true;
    }
    return false;
}

std::size_t files_at_once(const tree_options &settings)
{
    if (settings.kind != run_kind::rewrite || settings.journal_path == nullptr)
        return 1;
    if (!settings.sync && settings.jobs == 1)
        return 1;
    // Each write of the journal, and a synced journal's sync, is waited for: the more files whose
    // records go in one, the fewer, as far as the descriptors the process may hold allow, beside
    // the walk's four a job.
    long most = 64;
    // With a limit of 256 and 8 jobs, (256 - 24) / 8 - 4 gives 25 files.
    if (settings.open_file_limit > 0)
        most = std::min(most, (settings.open_file_limit - 24) / std::max(1L, settings.jobs) - 4);
    return static_cast<std::size_t>(std::max(1L, most));
}
