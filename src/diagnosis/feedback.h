// What the feedback controls of the installer's dialogs do: open the
// messenger group-join link or the feedback web page, optionally start a
// diagnosis, and put a short text on the clipboard that tells support where
// the diagnosis archive is and which errors the installation met; and the
// upload of a diagnosis archive.
#pragma once

#include <string>

// Posts the archive to the upload service under the remote path; false when
// there is no archive to read or the service did not take it (logged). The
// archive stays.
bool Upload(const std::string& remote_path, const std::wstring& archive_path);

// "code-<error code>-d0-<d0>-d1-<d1>-d2-<d2>-d3-<d3>" of GConfig's error record.
std::string ErrorCodesText();

// Puts "Diagnosis Path: <first>\nChannel Id: <channel>\n<second>" on the
// clipboard as CF_TEXT; gives up quietly when the clipboard refuses.
void CopyDiagnosisInfo(const std::string& first, const std::string& second);

// The feedback page's address for a device id, a label, a page text, a third
// text and a version text (see the page's query in feedback.cc).
std::string FeedbackPageUrl(const std::string& device_id, const std::string& label, const std::string& page_text,
                            const std::string& third, const std::string& version);

// The distinct display device names, sorted and joined by ";".
std::string DisplayDevicesText();

// Opens the group-join link (an https link only; anything else is not
// opened), then, with `with_diagnosis`, starts a diagnosis, copies the
// channel and the error codes to the clipboard at once with the path left
// empty, and copies them again with the path once its archive is written.
void OpenJoinGroupLink(const std::string& link, bool with_diagnosis);

// Without `with_diagnosis` opens the feedback page with the error codes as
// its text. With it starts a diagnosis, copies the channel and the error
// codes to the clipboard at once with the path left empty, and once the
// archive is written copies them again with its path and opens the page with
// the path as its text; when no archive could be written, or the process
// ends before it is (FinishDiagnosisJobs), the page carries the error codes
// and the clipboard no path. The later steps run on the diagnosis thread (or
// at once, for a job that has already collected, or on the thread that
// finishes the jobs).
void OpenFeedbackPage(bool with_diagnosis);
