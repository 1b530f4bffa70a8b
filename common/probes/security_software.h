// Which of five well-known security products the machine has, as a decimal
// digit mask (each product a distinct power of ten), for the reports. The
// store client ("VeltrisStore.exe") works it out from the antivirus products
// Windows Security Center lists and keeps it as HKLM REG_QWORD
// "SecuritySoftwareType" under the product key; every other program only
// reads that value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The stored type (0 while nothing is stored; a stored value is kept for
// the process). In the store client the first call also starts, once per
// process, a detached thread running ComputeSecuritySoftwareType; it does
// not wait for it.
std::int32_t GetSecuritySoftwareType();
// Forgets the stored type the process keeps, as a new process would start.
// For a process that plays many runs one after another on machines of their
// own (the tests); a run never calls it.
void ForgetSecuritySoftwareType();

// Queries the antivirus products, sums the values of the products found and
// writes the sum (also 0) to the registry.
void ComputeSecuritySoftwareType();

// The sum of the product values for these display names: each display name
// counts for at most one product (the first table entry it contains, matched
// case-sensitively), and each product once.
std::int32_t SecuritySoftwareTypeOf(const std::vector<std::wstring>& display_names);

// Appends the non-empty display name of every antivirus product Windows
// Security Center lists, in the query's order. Any failing step ends the
// query with what was collected so far.
void QueryAntivirusProducts(std::vector<std::wstring>& names);

// Whether `part` occurs in `text` once both are lower-cased character by
// character (C library lower-casing).
bool ContainsNoCase(std::wstring_view text, std::wstring_view part);
