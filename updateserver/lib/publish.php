<?php
// A published catalog: each answer's payload (package and signature) built
// once into published/, and an index of them as a PHP file, which opcache
// keeps in memory. A request then costs a lookup and a file read.
//
// Payload files are named after their contents and those of the previous
// index stay, so that a server still holding that index (opcache checks a
// file's time only every so often) keeps answering while a new one is
// published.

declare(strict_types=1);

require_once __DIR__ . '/catalog.php';

const PUBLISHED_FOLDER = 'published';
const INDEX_NAME = 'index.php';
const PAYLOAD_SUFFIX = '.payload';
const PAYLOAD_HASH_LENGTH = 16;

// The index of `folder`, or null when the catalog has not been published:
// ['manifest' => sha256, 'newest' => [hardware => offer]], where an offer is
// ['version' => [..], 'file' => name in published/, 'length' => n,
// 'header' => hex of the package header].
function published_index(string $folder): ?array
{
    $path = index_path($folder);
    if (!is_file($path)) {
        return null;
    }
    $index = include $path;
    if (!is_array($index) || !is_string($index['manifest'] ?? null) || !is_array($index['newest'] ?? null)) {
        throw new CatalogError("$path: not an index written by make-package publish");
    }
    return $index;
}

function index_path(string $folder): string
{
    return "$folder/" . PUBLISHED_FOLDER . '/' . INDEX_NAME;
}

// The published payload of `offer`, after the checks that cost nothing
// beyond the read: its size and its header against the index.
function published_payload(string $folder, array $offer): string
{
    $path = "$folder/" . PUBLISHED_FOLDER . '/' . $offer['file'];
    $payload = is_file($path) ? file_get_contents($path) : false;
    if ($payload === false || strlen($payload) !== $offer['length']
        || bin2hex(substr($payload, 0, PACKAGE_HEADER_LENGTH)) !== $offer['header']) {
        throw new CatalogError("$path does not match the catalog's index; publish the catalog again");
    }
    return $payload;
}

// Checks the whole catalog, builds the payload of the newest image of each
// hardware revision and writes the index; returns the index.
function publish_catalog(string $folder): array
{
    $entries = load_catalog($folder);
    $previous = published_index($folder);
    $published = "$folder/" . PUBLISHED_FOLDER;
    if (!is_dir($published) && !mkdir($published)) {
        throw new CatalogError("$published: cannot be created");
    }
    $newest = [];
    foreach (newest_images($entries) as $hardware => $entry) {
        $payload = entry_payload($entry);
        $offer = payload_offer($entry, $payload);
        $path = "$published/{$offer['file']}";
        if (!is_file($path) || file_get_contents($path) !== $payload) {
            write_atomically($path, $payload);
        }
        $newest[$hardware] = $offer;
    }
    $index = ['manifest' => manifest_hash($folder), 'newest' => $newest];
    write_atomically(index_path($folder), "<?php\n// Written by make-package publish; publish again after any change"
        . " to the catalog.\nreturn " . var_export($index, true) . ";\n");
    remove_unused_payloads($published, $index, $previous);
    return $index;
}

// The newest entry of each hardware revision, by revision.
function newest_images(array $entries): array
{
    $newest = [];
    foreach ($entries as $entry) {
        $newest[$entry['hardware']] ??= newest_image($entries, $entry['hardware']);
    }
    ksort($newest);
    return $newest;
}

function payload_offer(array $entry, string $payload): array
{
    return [
        'version' => $entry['version'],
        'file' => basename($entry['path']) . '-' . substr(hash('sha256', $payload), 0, PAYLOAD_HASH_LENGTH)
            . PAYLOAD_SUFFIX,
        'length' => strlen($payload),
        'header' => bin2hex(substr($payload, 0, PACKAGE_HEADER_LENGTH)),
    ];
}

function manifest_hash(string $folder): string
{
    return hash_file('sha256', "$folder/" . MANIFEST_NAME);
}

// Why the published index does not match the catalog as it is now, or null
// when it does; every payload is compared byte for byte.
function index_problem(string $folder, array $entries, array $index): ?string
{
    if ($index['manifest'] !== manifest_hash($folder)) {
        return MANIFEST_NAME . ' has changed since the catalog was published';
    }
    $newest = newest_images($entries);
    if (array_keys($newest) !== array_keys($index['newest'])) {
        return 'the index offers other hardware revisions than the catalog';
    }
    foreach ($newest as $hardware => $entry) {
        $payload = entry_payload($entry);
        if ($index['newest'][$hardware] !== payload_offer($entry, $payload)) {
            return basename($entry['path']) . ' has changed since the catalog was published';
        }
        try {
            if (published_payload($folder, $index['newest'][$hardware]) !== $payload) {
                return "the published payload of {$index['newest'][$hardware]['file']} differs from its image";
            }
        } catch (CatalogError $e) {
            return $e->getMessage();
        }
    }
    return null;
}

function remove_unused_payloads(string $published, array $index, ?array $previous): void
{
    $kept = array_column($index['newest'], 'file');
    if ($previous !== null) {
        $kept = array_merge($kept, array_column($previous['newest'], 'file'));
    }
    foreach (glob("$published/*" . PAYLOAD_SUFFIX) as $path) {
        if (!in_array(basename($path), $kept, true)) {
            unlink($path);
        }
    }
}

// Through a temporary file and a rename, so that a reader sees the old file
// or the new one, never a part.
function write_atomically(string $path, string $bytes): void
{
    $temporary = "$path.part";
    try {
        if (file_put_contents($temporary, $bytes) !== strlen($bytes)) {
            throw new CatalogError("$path: cannot be written");
        }
        rename($temporary, $path);
    } finally {
        if (file_exists($temporary)) {
            unlink($temporary);
        }
    }
}
