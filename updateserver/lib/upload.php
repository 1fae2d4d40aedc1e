<?php
// The tool's upload: a multipart form whose field "upfile" holds one file,
// the 512-byte information block.
//
// The server reads the form itself where it can (with PHP's
// enable_post_data_reading off: public/.user.ini for PHP-FPM, local-server
// for the built-in server). PHP's own parser keeps only the last of two parts
// with the same name, so a request with two blocks would be answered for one
// of them.

declare(strict_types=1);

require_once __DIR__ . '/package.php';

const UPLOAD_FIELD = 'upfile';
// The tool's body has 669 bytes; the shipped web server configurations allow
// 64 KiB.
const UPLOAD_BODY_LIMIT = 65536;
const MULTIPART_BOUNDARY_LIMIT = 70;

// ['block' => bytes], or ['status' => n, 'why' => text] when the request
// does not carry the tool's upload.
function read_upload(): array
{
    if (filter_var(ini_get('enable_post_data_reading'), FILTER_VALIDATE_BOOLEAN)) {
        return upload_from_files($_FILES[UPLOAD_FIELD] ?? null);
    }
    $input = fopen('php://input', 'rb');
    $body = (string)stream_get_contents($input, UPLOAD_BODY_LIMIT + 1);
    fclose($input);
    if (strlen($body) > UPLOAD_BODY_LIMIT) {
        return upload_refused('a body of more than ' . UPLOAD_BODY_LIMIT . ' bytes');
    }
    return upload_from_body($_SERVER['CONTENT_TYPE'] ?? '', $body);
}

function upload_refused(string $why): array
{
    return ['status' => 400, 'why' => $why];
}

function upload_from_body(string $contentType, string $body): array
{
    $boundary = multipart_boundary($contentType);
    $parts = $boundary === null ? null : multipart_parts($body, $boundary);
    if ($parts === null) {
        return upload_refused('not a multipart form');
    }
    $files = array_values(array_filter($parts, static fn(array $part): bool => $part['name'] === UPLOAD_FIELD));
    if ($files === [] || $files[0]['filename'] === null) {
        return upload_refused('no file in the field "' . UPLOAD_FIELD . '"');
    }
    if (count($files) > 1) {
        return upload_refused(count($files) . ' parts named "' . UPLOAD_FIELD . '"');
    }
    return block_upload($files[0]['data']);
}

function upload_from_files($file): array
{
    if (!is_array($file)) {
        return upload_refused('no file in the field "' . UPLOAD_FIELD . '"');
    }
    if (!is_int($file['error'])) {
        return upload_refused('more than one file in the field "' . UPLOAD_FIELD . '"');
    }
    if ($file['error'] !== UPLOAD_ERR_OK) {
        return upload_refused("upload error {$file['error']}");
    }
    if (!is_uploaded_file($file['tmp_name'])) {
        return upload_refused('no uploaded file');
    }
    return block_upload((string)file_get_contents($file['tmp_name']));
}

function block_upload(string $data): array
{
    if (strlen($data) !== BLOCK_LENGTH) {
        return upload_refused('a block of ' . strlen($data) . ' bytes, not ' . BLOCK_LENGTH);
    }
    return ['block' => $data];
}

// The boundary of a multipart/form-data content type, or null.
function multipart_boundary(string $contentType): ?string
{
    $limit = MULTIPART_BOUNDARY_LIMIT;
    if (!preg_match("/\\Amultipart\\/form-data\\s*;\\s*boundary=(?:\"([^\"]{1,$limit})\"|([^\\s;\"]{1,$limit}))\\s*(?:;|\\z)/i",
        $contentType, $m)) {
        return null;
    }
    return $m[1] !== '' ? $m[1] : $m[2];
}

// The parts of a multipart body, each ['name' => text or null, 'filename' =>
// text or null, 'data' => bytes]; null when the body is not made of parts
// between delimiters, ended by the closing one.
function multipart_parts(string $body, string $boundary): ?array
{
    $delimiter = "\r\n--$boundary";
    // The first delimiter may open the body, without the line break before it.
    $opening = substr($delimiter, 2);
    if (str_starts_with($body, $opening)) {
        $at = strlen($opening);
    } else {
        $found = strpos($body, $delimiter);
        if ($found === false) {
            return null;
        }
        $at = $found + strlen($delimiter);
    }
    $parts = [];
    while (substr($body, $at, 2) !== '--') {
        if (substr($body, $at, 2) !== "\r\n") {
            return null;
        }
        $headersEnd = strpos($body, "\r\n\r\n", $at);
        $next = $headersEnd === false ? false : strpos($body, $delimiter, $headersEnd + 2);
        if ($next === false) {
            return null;
        }
        $dataStart = $headersEnd + 4;
        $parts[] = multipart_part(substr($body, $at + 2, max(0, $headersEnd - $at - 2)),
            (string)substr($body, $dataStart, max(0, $next - $dataStart)));
        $at = $next + strlen($delimiter);
    }
    return $parts;
}

function multipart_part(string $headers, string $data): array
{
    $part = ['name' => null, 'filename' => null, 'data' => $data];
    foreach (explode("\r\n", $headers) as $line) {
        if (!preg_match('/\AContent-Disposition:\s*form-data\s*(;.*)\z/is', $line, $m)) {
            continue;
        }
        foreach (['name', 'filename'] as $parameter) {
            if (preg_match("/;\\s*$parameter\\s*=\\s*(?:\"([^\"]*)\"|([^;\\s\"]*))/i", $m[1], $value)) {
                $part[$parameter] = ($value[1] ?? '') !== '' ? $value[1] : ($value[2] ?? '');
            }
        }
    }
    return $part;
}
