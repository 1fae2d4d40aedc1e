<?php
// A published catalog: each update reply's body (marker, payload length,
// package and signature) built once into published/, and an index of them as
// a PHP file, which opcache keeps in memory. A request then costs a lookup
// and a file that the web server can send as it is.
//
// Reply files are named after their contents and those of the previous index
// stay, so that a server still holding that index (opcache checks a file's
// time only every so often) keeps answering while a new one is published.

declare(strict_types=1);

require_once __DIR__ . '/catalog.php';

const PUBLISHED_FOLDER = 'published';
const INDEX_NAME = 'index.php';
const REPLY_SUFFIX = '.reply';
const PAYLOAD_HASH_LENGTH = 16;
// In the catalog folder: a publish holds it locked while it works.
const LOCK_NAME = 'publish.lock';
// A file being written: its name, a random part and this suffix.
const TEMPORARY_SUFFIX = '.part';
const TEMPORARY_NAME_BYTES = 8;

// The index of `folder`, or null when the catalog has not been published:
// ['manifest' => sha256, 'newest' => [hardware => offer]], where an offer is
// ['version' => [..], 'file' => name in published/, 'length' => n bytes of
// the reply, 'header' => hex of its head: marker, length, package header].
function published_index(string $folder): ?array
{
    $path = published_folder($folder) . '/' . INDEX_NAME;
    if (published_file_type($path) !== 'file') {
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

// make-package writes the published folder and its files itself, never as
// links, so a link there is refused: it may lead out of the catalog. One
// lstat a path, and no more, as every file function also resolves its path
// for the open_basedir check.
function published_folder(string $folder): string
{
    $published = "$folder/" . PUBLISHED_FOLDER;
    if (is_link($published)) {
        throw new CatalogError("$published is a link, which may lead out of the catalog;"
            . ' remove it and publish the catalog again');
    }
    return $published;
}

// What `path` in the published folder is, from that one lstat: 'file',
// 'dir' and so on as filetype() names them, or null when there is nothing.
function published_file_type(string $path): ?string
{
    // A missing file is a warning, which the callers' error handlers throw.
    try {
        $type = @filetype($path);
    } catch (ErrorException | RuntimeException) {
        $type = false;
    }
    if ($type === 'link') {
        throw new CatalogError("$path is a link, which may lead out of the catalog;"
            . ' remove it and publish the catalog again');
    }
    return $type === false ? null : $type;
}

// The published reply file of `offer`, after the checks that cost no more
// than its first bytes: its size and its head against the index. The index
// was read in the same request, which checked the folder.
function published_reply(string $folder, array $offer): string
{
    $path = "$folder/" . PUBLISHED_FOLDER . "/{$offer['file']}";
    $file = published_file_type($path) === 'file' ? fopen($path, 'rb') : false;
    if ($file !== false) {
        $head = fread($file, REPLY_HEAD_LENGTH);
        $size = fstat($file)['size'];
        fclose($file);
    }
    if ($file === false || $size !== $offer['length'] || $head === false || bin2hex($head) !== $offer['header']) {
        throw new CatalogError("$path does not match the catalog's index; publish the catalog again");
    }
    return $path;
}

// Checks the whole catalog, builds the payload of the newest image of each
// hardware revision and writes the index; returns the index. A second
// publish of the same catalog waits until this one is done.
function publish_catalog(string $folder): array
{
    $lock = lock_catalog($folder);
    try {
        return publish_locked_catalog($folder);
    } finally {
        fclose($lock);
    }
}

// Taken before the catalog is read and held until its index is written, so
// that a publish never writes an index of what another one has read, nor
// removes the replies that another one has just written.
function lock_catalog(string $folder)
{
    if (!is_dir($folder)) {
        throw new CatalogError("$folder: no such catalog folder");
    }
    $path = "$folder/" . LOCK_NAME;
    $lock = fopen($path, 'c');
    if ($lock === false || !flock($lock, LOCK_EX)) {
        throw new CatalogError("$path: cannot be locked");
    }
    return $lock;
}

function publish_locked_catalog(string $folder): array
{
    $manifest = manifest_hash($folder);
    $entries = load_catalog($folder);
    $previous = published_index($folder);
    $published = "$folder/" . PUBLISHED_FOLDER;
    if (!is_dir($published)) {
        if (!mkdir($published)) {
            throw new CatalogError("$published: cannot be created");
        }
        sync_folder($folder);
    }
    remove_temporaries($published);
    $newest = [];
    foreach (newest_images($entries) as $hardware => $entry) {
        $reply = reply_body(entry_payload($entry));
        $offer = reply_offer($entry, $reply);
        $path = "$published/{$offer['file']}";
        if (is_link($path) || !is_file($path) || file_get_contents($path) !== $reply) {
            write_atomically($path, $reply);
        }
        $newest[$hardware] = $offer;
    }
    if (manifest_hash($folder) !== $manifest) {
        throw new CatalogError("$folder/" . MANIFEST_NAME . ' changed while the catalog was being published;'
            . ' publish it again');
    }
    $index = ['manifest' => $manifest, 'newest' => $newest];
    write_atomically(index_path($folder), "<?php\n// Written by make-package publish; publish again after any change"
        . " to the catalog.\nreturn " . var_export($index, true) . ";\n");
    remove_unused_replies($published, $index, $previous);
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

function reply_offer(array $entry, string $reply): array
{
    return [
        'version' => $entry['version'],
        'file' => basename($entry['path']) . '-' . substr(hash('sha256', $reply), 0, PAYLOAD_HASH_LENGTH)
            . REPLY_SUFFIX,
        'length' => strlen($reply),
        'header' => bin2hex(substr($reply, 0, REPLY_HEAD_LENGTH)),
    ];
}

function manifest_hash(string $folder): string
{
    return hash_file('sha256', "$folder/" . MANIFEST_NAME);
}

// Why the published index does not match the catalog as it is now, or null
// when it does; every reply is compared byte for byte.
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
        $reply = reply_body(entry_payload($entry));
        if ($index['newest'][$hardware] !== reply_offer($entry, $reply)) {
            return basename($entry['path']) . ' has changed since the catalog was published';
        }
        try {
            if (file_get_contents(published_reply($folder, $index['newest'][$hardware])) !== $reply) {
                return "the published reply {$index['newest'][$hardware]['file']} differs from its image";
            }
        } catch (CatalogError $e) {
            return $e->getMessage();
        }
    }
    return null;
}

function remove_unused_replies(string $published, array $index, ?array $previous): void
{
    $kept = array_column($index['newest'], 'file');
    if ($previous !== null) {
        $kept = array_merge($kept, array_column($previous['newest'], 'file'));
    }
    foreach (glob("$published/*" . REPLY_SUFFIX) as $path) {
        if (!in_array(basename($path), $kept, true)) {
            unlink($path);
        }
    }
}

// What a publish killed part way left behind. Only publishes write into the
// published folder, and they take turns, so none of these is still being
// written.
function remove_temporaries(string $published): void
{
    foreach (glob("$published/*" . TEMPORARY_SUFFIX) as $path) {
        unlink($path);
    }
}

// Through a temporary file of its own beside `path` and a rename, so that a
// reader sees the old file or the new one, never a part, and two writers at
// once do not write into one temporary file. The file is synced before the
// rename and its folder after it, so that after a power cut `path` too is
// the old file or the new one, not an empty or a torn one.
function write_atomically(string $path, string $bytes): void
{
    $temporary = temporary_path($path);
    $file = fopen($temporary, 'xb');
    if ($file === false) {
        throw new CatalogError("$temporary: cannot be created");
    }
    try {
        $written = fwrite($file, $bytes) === strlen($bytes) && fflush($file) && fsync($file);
        fclose($file);
        $file = null;
        if (!$written || !rename($temporary, $path)) {
            throw new CatalogError("$path: cannot be written");
        }
    } finally {
        if ($file !== null) {
            fclose($file);
        }
        if (file_exists($temporary)) {
            unlink($temporary);
        }
    }
    sync_folder(dirname($path));
}

// A name beside `path` that no other writer picks.
function temporary_path(string $path): string
{
    return $path . '.' . bin2hex(random_bytes(TEMPORARY_NAME_BYTES)) . TEMPORARY_SUFFIX;
}

// A rename lasts through a power cut once the folder that holds the name is
// synced; Linux syncs a folder opened for reading.
function sync_folder(string $folder): void
{
    $handle = fopen($folder, 'r');
    $synced = $handle !== false && fsync($handle);
    if ($handle !== false) {
        fclose($handle);
    }
    if (!$synced) {
        throw new CatalogError("$folder: cannot be synced");
    }
}
