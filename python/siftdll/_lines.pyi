"""The optional C module that makes the LineMatch tuples of a batch of lines."""

from typing import Any, List, Optional

def batch(
    line_type: type,
    records: Any,
    count: int,
    text: Any,
    pieces: Optional[List[str]],
    mask: int,
    ids: Optional[Any],
) -> List[Any]: ...
