"""Files of records for `kivkit eval`, read and written in batches, so that memory holds a batch
and not the file: CSV and Parquet through pyarrow's readers, JSON lines a line at a time.

A batch carries the records as they were read (what is written back, unchanged) and the columns
of the inputs the program reads, as `Compiled.evaluate_columns` takes them. A CSV field is text:
an input's fields are read as values (empty or a null spelling: null; an integer; a float; a
true or false spelling: a boolean; else the text), each column as one Arrow array where its
fields are all of one kind, else field by field. A field the program never reads stays the text
it was. Whatever is wrong with a file ends the command with one line (MalformedRecords) that
names the file, the record and what is wrong.
"""

from __future__ import annotations

import contextlib
import csv
import importlib
import io
import json
import math
import os
import re
import sys
from collections.abc import Iterator, Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any, BinaryIO

from kivkit.names import Name

# Records in a batch: enough that the engine's threads have work, few enough that a batch's
# memory is a few tens of megabytes however large the file.
BATCH_RECORDS = 65_536
# What pyarrow's CSV reader parses at a time. It reads ahead a block for each core it may use
# while the batches before are evaluated and written, so the block is what bounds the memory of
# a large file: at 4 MB, a 10M-record file took twice the memory of a 1M-record one.
CSV_BLOCK_BYTES = 1 << 20

TRUE_SPELLINGS = ("true", "True", "TRUE")  # pandas writes True and False
FALSE_SPELLINGS = ("false", "False", "FALSE")
_INTEGER = r"[-+]?[0-9]+"
_FLOAT = r"[-+]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][-+]?[0-9]+)?|[-+]?(?:[iI][nN][fF]|[nN][aA][nN])"
_INTEGER_TEXT = re.compile(_INTEGER)
_FLOAT_TEXT = re.compile(_FLOAT)
KINDS = ("int", "float", "bool", "str")


class MalformedRecords(Exception):
    """A file of records that cannot be read: the one line that says where and why."""


class ReadInOrder(Exception):
    """A CSV file read on many threads met a record whose fields are not the header's: only a
    reader on one thread knows which record it is, so the file must be read again so."""


@dataclass
class Spellings:
    """How a CSV file writes what is not text, and the kinds some columns must be read as."""

    delimiter: str = ","
    true: Sequence[str] = TRUE_SPELLINGS
    false: Sequence[str] = FALSE_SPELLINGS
    null: Sequence[str] = ("",)
    kinds: Mapping[str, str] = field(default_factory=dict)


@dataclass
class Batch:
    first: int  # the number of its first record, from 1
    rows: int
    given: Any  # the records as read: a pyarrow RecordBatch, or a list of dicts (JSON lines)
    inputs: dict[Name, Any]  # the column of each input the program reads
    done: int  # of the file's size (or rows), how much is read


def field_value(text: str | None, spellings: Spellings) -> object:
    """A CSV field as a value (see the module's text)."""
    if text is None or text in spellings.null:
        return None
    if _INTEGER_TEXT.fullmatch(text):
        return int(text)
    if _FLOAT_TEXT.fullmatch(text):
        return float(text)
    if text in spellings.true:
        return True
    if text in spellings.false:
        return False
    return text


def text_column(texts: Any, name: str, spellings: Spellings) -> Any:
    """A column of CSV fields (a pyarrow string array) as the values it holds: one Arrow array
    where they are all of one kind, else a list of values. Each distinct field is read as a
    field alone (field_value), so that the column holds what reading its fields one by one
    gives; a column of many distinct fields is read by pyarrow's parsers where they read what
    field_value does."""
    import pyarrow as pa  # type: ignore[import-untyped,unused-ignore]

    # Its functions are made when it is imported: no checker sees them.
    pc: Any = importlib.import_module("pyarrow.compute")
    null = pc.is_in(texts, value_set=pa.array(list(spellings.null), pa.string()))
    values = pc.if_else(null, pa.scalar(None, pa.string()), texts)
    kind = spellings.kinds.get(name)
    if kind == "str":
        return values
    distinct = pc.unique(pc.drop_null(values)).to_pylist()
    many = len(distinct) > max(4096, len(values) // 16)
    sample = distinct[:256] if many else distinct
    read = [field_value(text, spellings) for text in sample]
    if kind is not None:
        bad = next((d for d, v in zip(sample, read, strict=True) if not _is_kind(v, kind)), None)
        if bad is not None:
            raise MalformedRecords(f"column {name!r} is read as {kind}, but a field is {bad!r}")
    if many:
        parsed = _parsed(values, distinct, read, kind, pa, pc)
        if parsed is not None:
            return parsed
        read = [field_value(text, spellings) for text in distinct]
    if all(type(value) is str for value in read):
        return values
    if all(type(value) is bool for value in read):
        # is_in says False of a null: the empty fields stay null.
        truth = pc.is_in(values, value_set=pa.array(list(spellings.true), pa.string()))
        return pc.if_else(pc.is_valid(values), truth, pa.scalar(None, pa.bool_()))
    if all(type(value) is int and -(2**63) <= value < 2**63 for value in read) or all(
        type(value) is float for value in read
    ):
        # One kind: each field's value, by its index among the distinct fields.
        return pc.take(pa.array(read), pc.index_in(values, value_set=pa.array(distinct)))
    lookup = dict(zip(distinct, read, strict=True))
    return [None if text is None else lookup[text] for text in values.to_pylist()]


def _parsed(
    values: Any,
    distinct: list[str],
    read: list[object],
    kind: str | None,
    pa: Any,
    pc: Any,
) -> Any:
    """A column of many distinct fields through pyarrow's parsers, when its first fields (read
    by field_value into `read`) are all numbers of one kind and the parser reads every field as
    field_value would; else None."""
    fields = pa.array(distinct, pa.string())

    def any_matches(pattern: str) -> bool:
        return bool(pc.any(pc.match_substring_regex(fields, pattern)).as_py())

    # The integer parser refuses a sign + and reads hexadecimal 0x: neither may be there.
    if (
        all(type(value) is int for value in read)
        and kind in (None, "int")
        and not any_matches(r"^\+|[xX]")
    ):
        try:
            return pc.cast(values, pa.int64())
        except (pa.ArrowInvalid, OverflowError):
            return None
    # No field may be an integer (field_value makes it one, not a float), nor a word the float
    # parser reads as infinity and field_value does not ("infinity").
    if (
        all(type(value) in (int, float) for value in read)
        and kind in (None, "float", "int")
        and not any_matches(f"^(?:{_INTEGER})$")
        and not any_matches(r"^[-+]?[a-zA-Z]{4,}$")
    ):
        try:
            return pc.cast(values, pa.float64())
        except pa.ArrowInvalid:
            return None
    return None


def _is_kind(value: object, kind: str) -> bool:
    if kind == "bool":
        return isinstance(value, bool)
    if kind == "int":
        return isinstance(value, int) and not isinstance(value, bool)
    return isinstance(value, int | float) and not isinstance(value, bool)


class _CountingFile(io.RawIOBase):
    """A file that counts the bytes read from it, for the progress of a reader that reads ahead."""

    def __init__(self, stream: BinaryIO) -> None:
        self.stream = stream
        self.read_bytes = 0

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: Any) -> int:
        data = self.stream.read(len(buffer))
        buffer[: len(data)] = data
        self.read_bytes += len(data)
        return len(data)


def size_of(path: str) -> int | None:
    """The file's size in bytes, or None for standard input."""
    return None if path == "-" else os.path.getsize(path)


def open_binary(path: str) -> BinaryIO:
    return sys.stdin.buffer if path == "-" else open(path, "rb")  # noqa: SIM115


def csv_batches(
    path: str, stream: BinaryIO, wanted: Sequence[Name], spellings: Spellings, threads: bool
) -> Iterator[Batch]:
    """A CSV file's records in batches, parsed on many threads when `threads` (the records
    come in order either way). A record with fewer fields than the header has nulls for the
    fields it lacks; one with more is malformed. On many threads, either raises ReadInOrder."""
    import pyarrow as pa
    import pyarrow.csv as pcsv  # type: ignore[import-untyped,unused-ignore]

    counted = _CountingFile(stream)
    buffered = io.BufferedReader(counted, buffer_size=CSV_BLOCK_BYTES)
    header = buffered.peek(CSV_BLOCK_BYTES)
    names = _header_names(header, spellings.delimiter, path)
    short: dict[int, str] = {}  # record number: the raw text of a record with fields missing
    wrong: list[str] = []  # what is wrong with a record with too many

    def ragged(row: Any) -> str:
        if threads:
            wrong.append("")
            return "error"
        if row.actual_columns > row.expected_columns:
            wrong.append(
                f"record {row.number - 1} has {row.actual_columns} fields, but the header has "
                f"{row.expected_columns}"
            )
            return "error"  # the reader stops; the record is named below
        short[row.number - 1] = row.text
        return "skip"

    try:
        reader = pcsv.open_csv(
            buffered,
            read_options=pcsv.ReadOptions(use_threads=threads, block_size=CSV_BLOCK_BYTES),
            parse_options=pcsv.ParseOptions(
                delimiter=spellings.delimiter, newlines_in_values=True, invalid_row_handler=ragged
            ),
            convert_options=pcsv.ConvertOptions(column_types={name: pa.binary() for name in names}),
        )
    except pa.ArrowInvalid as error:
        if threads and wrong:
            raise ReadInOrder from None
        raise MalformedRecords(wrong[0] if wrong else f"not a CSV file: {error}") from None
    number = 1
    pending: list[Any] = []
    rows = 0
    for got in _reading(reader, wrong):
        pending.append(got)
        rows += got.num_rows
        if rows < BATCH_RECORDS:
            continue
        batch, number = _csv_batch(pending, names, number, short, wanted, spellings, path)
        pending, rows = [], 0
        yield Batch(batch.first, batch.rows, batch.given, batch.inputs, counted.read_bytes)
    if pending or short:
        batch, number = _csv_batch(pending, names, number, short, wanted, spellings, path)
        yield Batch(batch.first, batch.rows, batch.given, batch.inputs, counted.read_bytes)


def _reading(reader: Any, wrong: list[str]) -> Iterator[Any]:
    import pyarrow as pa

    while True:
        try:
            got = reader.read_next_batch()
        except StopIteration:
            return
        except pa.ArrowInvalid as error:
            if wrong and not wrong[0]:
                raise ReadInOrder from None
            raise MalformedRecords(wrong[0] if wrong else str(error).splitlines()[0]) from None
        yield got


@contextlib.contextmanager
def _long_fields() -> Iterator[None]:
    """Python's csv reader, for a line pyarrow read whole already: no field is too long."""
    before = csv.field_size_limit(sys.maxsize)
    try:
        yield
    finally:
        csv.field_size_limit(before)


def _header_names(head: bytes, delimiter: str, path: str) -> list[str]:
    line = head.split(b"\n", 1)[0].removeprefix(b"\xef\xbb\xbf").rstrip(b"\r")
    try:
        text = line.decode("utf-8")
    except UnicodeDecodeError as error:
        raise MalformedRecords(f"the header is not UTF-8 text: {error}") from None
    with _long_fields():
        return next(csv.reader([text], delimiter=delimiter), [])


def _csv_batch(
    pending: list[Any],
    names: list[str],
    number: int,
    short: dict[int, str],
    wanted: Sequence[Name],
    spellings: Spellings,
    path: str,
) -> tuple[Batch, int]:
    """The batch of the records read, with the short records that fall among them put back in
    their places, every field decoded from UTF-8 (naming the record where one is not)."""
    import pyarrow as pa

    table = pa.Table.from_batches(pending) if pending else None
    columns: dict[str, Any] = {}
    rows = 0 if table is None else table.num_rows
    for name in names:
        column = (
            table.column(name).combine_chunks() if table is not None else pa.array([], pa.binary())
        )
        try:
            columns[name] = column.cast(pa.string())
        except pa.ArrowInvalid:
            for offset, value in enumerate(column.to_pylist()):
                try:
                    value.decode("utf-8")
                except UnicodeDecodeError as error:
                    where = _record_at(number, offset, short)
                    raise MalformedRecords(
                        f"record {where}: field {name!r} is not UTF-8 text: {error}"
                    ) from None
            raise
    # The short records among this batch's, and any right after them: the reader may have met
    # short records of later batches already, which stay for those.
    inserted: list[int] = []
    for at in sorted(at for at in short if at >= number):
        if at > number + rows + len(inserted):
            break
        inserted.append(at)
    if inserted:
        columns = _with_short_records(columns, names, number, rows, inserted, short, spellings)
        rows += len(inserted)
        for at in inserted:
            del short[at]
    given = pa.RecordBatch.from_pydict(columns) if names else pa.RecordBatch.from_pydict({})
    inputs = {
        name: text_column(given.column(str(name)), str(name), spellings)
        for name in wanted
        if str(name) in columns
    }
    return Batch(number, rows, given, inputs, 0), number + rows


def _record_at(first: int, offset: int, short: Mapping[int, str]) -> int:
    """The number of the record at `offset` among those read from `first` on, short ones set
    aside."""
    number = first
    for _ in range(offset + 1):
        while number in short:
            number += 1
        number += 1
    return number - 1


def _with_short_records(
    columns: dict[str, Any],
    names: list[str],
    first: int,
    rows: int,
    inserted: list[int],
    short: Mapping[int, str],
    spellings: Spellings,
) -> dict[str, Any]:
    import pyarrow as pa

    listed = {name: column.to_pylist() for name, column in columns.items()}
    merged: dict[str, list[Any]] = {name: [] for name in names}
    at = 0
    for number in range(first, first + rows + len(inserted)):
        if number in short:
            with _long_fields():
                fields = next(csv.reader([short[number]], delimiter=spellings.delimiter), [])
            for index, name in enumerate(names):
                merged[name].append(fields[index] if index < len(fields) else None)
        else:
            for name in names:
                merged[name].append(listed[name][at])
            at += 1
    return {name: pa.array(values, pa.string()) for name, values in merged.items()}


def jsonl_batches(path: str, stream: BinaryIO, wanted: Sequence[Name]) -> Iterator[Batch]:
    """JSON lines in batches: each line a JSON object (blank lines skipped). A field a record
    lacks is null."""
    records: list[dict[str, Any]] = []
    first = 1
    done = 0
    for line_number, raw in enumerate(stream, start=1):
        done += len(raw)
        if line_number == 1:
            raw = raw.removeprefix(b"\xef\xbb\xbf")
        if not raw.strip():
            continue
        try:
            record = json.loads(raw.decode("utf-8"))
        except UnicodeDecodeError as error:
            raise MalformedRecords(f"line {line_number}: not UTF-8 text: {error}") from None
        except RecursionError:
            raise MalformedRecords(
                f"line {line_number}: nested too deep for Python's JSON reader"
            ) from None
        except ValueError as error:
            raise MalformedRecords(f"line {line_number}: not a JSON record: {error}") from None
        if not isinstance(record, dict):
            raise MalformedRecords(f"line {line_number}: a record must be a JSON object")
        records.append(record)
        if len(records) >= BATCH_RECORDS:
            yield _json_batch(first, records, wanted, done)
            first += len(records)
            records = []
    if records:
        yield _json_batch(first, records, wanted, done)


def _json_batch(
    first: int, records: list[dict[str, Any]], wanted: Sequence[Name], done: int
) -> Batch:
    inputs = {name: [record.get(str(name)) for record in records] for name in wanted}
    return Batch(first, len(records), records, inputs, done)


def parquet_batches(path: str, wanted: Sequence[Name]) -> tuple[int, Iterator[Batch]]:
    """A Parquet file's rows, and its batches."""
    import pyarrow as pa
    import pyarrow.parquet as pq  # type: ignore[import-untyped,unused-ignore]

    try:
        file = pq.ParquetFile(path)
    except (pa.ArrowInvalid, OSError) as error:
        raise MalformedRecords(f"not a Parquet file: {error}") from None

    def batches() -> Iterator[Batch]:
        first = 1
        try:
            for got in file.iter_batches(batch_size=BATCH_RECORDS):
                inputs = {
                    name: got.column(str(name)) for name in wanted if str(name) in got.schema.names
                }
                yield Batch(first, got.num_rows, got, inputs, first - 1 + got.num_rows)
                first += got.num_rows
        except (pa.ArrowInvalid, OSError) as error:
            raise MalformedRecords(f"record {first} on: {error}") from None

    return file.metadata.num_rows, batches()


# Writing: every record as it was read, then the outputs, then the error (empty, or null, when
# the record went through).


def given_rows(batch: Batch) -> list[dict[str, Any]]:
    """The records of a batch as they were read, as dicts."""
    if isinstance(batch.given, list):
        return batch.given
    return batch.given.to_pylist()  # type: ignore[no-any-return]


def json_line(row: Mapping[str, Any]) -> str:
    """A record as a JSON line: floats JSON has no number for become strings, and a text that
    holds a lone surrogate (which only a JSON file can) is written escaped, as JSON allows."""
    data = {key: as_json(value) for key, value in row.items()}
    line = json.dumps(data, ensure_ascii=False)
    try:
        line.encode("utf-8")
    except UnicodeEncodeError:
        line = json.dumps(data)
    return line + "\n"


def as_json(value: object) -> Any:
    """A value as JSON data: floats that JSON has no number for become strings."""
    if isinstance(value, float) and not math.isfinite(value):
        return str(value)
    if isinstance(value, list | tuple):
        return [as_json(item) for item in value]
    return value


def csv_field(value: object) -> object:
    if value is None:
        return ""
    if value is True or value is False:
        return "true" if value else "false"
    if isinstance(value, list | tuple):
        return json.dumps(as_json(value), ensure_ascii=False)
    return value


class ParquetSink:
    """Batches into one Parquet file. Its schema is that of the first batches in which every
    column has a type (an output that failed in every row of a batch has none yet), kept for the
    rest: a later batch whose column is of another kind ends the command, naming it.

    Each batch is written on a thread of the sink's while the next is read and evaluated
    (pyarrow writes without the GIL): one batch at most waits to be written, so memory stays
    bounded by the batch. A write that failed raises at the next write or at close."""

    def __init__(self, path: str, kinds: Mapping[str, str]) -> None:
        from concurrent.futures import ThreadPoolExecutor

        self.path = path
        self.kinds = kinds
        self.waiting: list[Any] = []
        self.writer: Any = None
        self._thread = ThreadPoolExecutor(max_workers=1, thread_name_prefix="kivkit-parquet")
        self._pending: Any = None

    def write(self, table: Any, first: int) -> None:
        import pyarrow as pa

        table = self._typed(table)
        if self.writer is None:
            self.waiting.append(table)
            if (
                any(pa.types.is_null(column.type) for column in table.columns)
                and len(self.waiting) < 8
            ):
                return
            self._open()
            return
        try:
            table = table.cast(self.writer.schema)
        except (pa.ArrowInvalid, pa.ArrowNotImplementedError, TypeError) as error:
            raise MalformedRecords(
                f"record {first} on: a column changed kind ({error}); --type NAME=KIND fixes "
                "its kind"
            ) from None
        self._write(table)

    def close(self) -> None:
        """Writes what is left and ends the file; then the sink's thread."""
        try:
            if self.writer is None and self.waiting:
                self._open()
            self._written()
            if self.writer is not None:
                self.writer.close()
        finally:
            self.abandon()

    def abandon(self) -> None:
        """Ends the sink's thread, once the write under way (if any) is over, and lets the file
        go; for a command that ends without its file, and after close."""
        self._thread.shutdown(wait=True)
        if self.writer is not None:
            with contextlib.suppress(Exception):
                self.writer.close()  # a second close does nothing

    def _write(self, table: Any) -> None:
        self._written()
        self._pending = self._thread.submit(self.writer.write_table, table)

    def _written(self) -> None:
        """Waits for the write under way, raising what it raised."""
        pending, self._pending = self._pending, None
        if pending is not None:
            pending.result()

    def _typed(self, table: Any) -> Any:
        import pyarrow as pa

        types = {"int": pa.int64(), "float": pa.float64(), "bool": pa.bool_(), "str": pa.string()}
        for name, kind in self.kinds.items():
            if name in table.column_names:
                index = table.column_names.index(name)
                table = table.set_column(index, name, table.column(name).cast(types[kind]))
        return table

    def _open(self) -> None:
        import pyarrow as pa
        import pyarrow.parquet as pq

        schema = pa.unify_schemas(
            [table.schema for table in self.waiting], promote_options="permissive"
        )
        self.writer = pq.ParquetWriter(self.path, schema)
        for table in self.waiting:
            self._write(table.cast(schema))
        self.waiting = []


__all__: Sequence[str] = [
    "BATCH_RECORDS",
    "Batch",
    "KINDS",
    "MalformedRecords",
    "as_json",
    "ParquetSink",
    "ReadInOrder",
    "Spellings",
    "csv_batches",
    "csv_field",
    "given_rows",
    "json_line",
    "field_value",
    "jsonl_batches",
    "parquet_batches",
    "size_of",
]
