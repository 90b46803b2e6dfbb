// The integration fixture, one include for every story: the real echomill
// binary on a free port in a temporary directory (server_process), the strict
// HTTP client (client), a browser with a cookie jar (browser), the database
// behind the server's back (test_db), feeds as XML (xml_doc) and files.
#pragma once

#include "browser.hpp"
#include "client.hpp"
#include "server_process.hpp"
#include "test_db.hpp"
#include "test_files.hpp"
#include "xml_doc.hpp"
