/* siftdll._lines: makes the LineMatch tuples of one batch of lines in C.
 *
 * PatternSet.lines asks libsift (through ctypes, without the GIL) for a batch
 * of line records and then needs one LineMatch per record. Made by builtins,
 * a line costs a tuple built through tuple.__new__ and its bytes from a split;
 * here each LineMatch is allocated through its type's own tp_alloc with its
 * three items stored directly, which is how tuple.__new__ makes an instance
 * of a tuple subclass, minus the intermediate tuple and the call machinery.
 * The objects are the very type the pure-Python path yields.
 *
 * The module never calls libsift. Its one function trusts nothing it is
 * given: every offset, line number and pattern run is checked against the
 * buffers it indexes, and a bad record raises ValueError.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stdint.h>
#include <string.h>

/* A record of sift_lines_batch: index, start, end, first_pattern, count. */
enum { RECORD_WORDS = 5 };

/* True when `type` lays its instances out as a plain tuple does, so that
 * tp_alloc(type, 3) plus three stored items makes a whole instance. */
static int lays_out_as_tuple(PyTypeObject *type)
{
    return PyType_IsSubtype(type, &PyTuple_Type) && type->tp_basicsize == PyTuple_Type.tp_basicsize &&
           type->tp_itemsize == PyTuple_Type.tp_itemsize && type->tp_dictoffset == 0 &&
           type->tp_weaklistoffset == 0 && type->tp_alloc != NULL && PyType_IS_GC(type);
}

/* The mask of a run of pattern indices: the sum of 1 << id for each id, the
 * ids of one line being distinct. Indices below 64 are gathered in a word;
 * the rare larger ones become Python ints. Returns a new reference. */
static PyObject *mask_of(const char *ids, uint64_t first, uint64_t count)
{
    uint64_t low = 0;
    PyObject *high = NULL;
    for (uint64_t k = 0; k < count; ++k) {
        uint32_t id;
        /* The buffer need not be aligned for 32-bit loads. */
        memcpy(&id, ids + (first + k) * sizeof id, sizeof id);
        if (id < 64) {
            low |= (uint64_t)1 << id;
            continue;
        }
        PyObject *one = PyLong_FromLong(1);
        PyObject *shift = one ? PyLong_FromUnsignedLong(id) : NULL;
        PyObject *bit = shift ? PyNumber_Lshift(one, shift) : NULL;
        Py_XDECREF(one);
        Py_XDECREF(shift);
        if (bit == NULL) {
            Py_XDECREF(high);
            return NULL;
        }
        if (high == NULL) {
            high = bit;
        } else {
            PyObject *both = PyNumber_Or(high, bit);
            Py_DECREF(high);
            Py_DECREF(bit);
            if (both == NULL)
                return NULL;
            high = both;
        }
    }
    PyObject *word = PyLong_FromUnsignedLongLong(low);
    if (word == NULL || high == NULL) {
        Py_XDECREF(high);
        return word;
    }
    PyObject *mask = PyNumber_Or(high, word);
    Py_DECREF(high);
    Py_DECREF(word);
    return mask;
}

PyDoc_STRVAR(batch_doc,
             "batch(line_type, records, count, text, pieces, mask, ids) -> list\n"
             "\n"
             "Returns one line_type(number, line, mask) for each of the first `count`\n"
             "records (five 64-bit words each: line number, start, end, first pattern,\n"
             "pattern count). The line is text[start:end] as bytes, or pieces[number] when\n"
             "pieces (a list) is given; the mask is `mask` when ids is None, else the\n"
             "union of the bits of the record's run of ids (a buffer of 32-bit words).");

static PyObject *batch(PyObject *module, PyObject *args)
{
    (void)module;
    PyObject *type_arg, *records_arg, *text_arg, *pieces, *mask, *ids_arg;
    Py_ssize_t count;
    if (!PyArg_ParseTuple(args, "OOnOOOO:batch", &type_arg, &records_arg, &count, &text_arg, &pieces, &mask,
                          &ids_arg))
        return NULL;
    if (!PyType_Check(type_arg) || !lays_out_as_tuple((PyTypeObject *)type_arg)) {
        PyErr_SetString(PyExc_TypeError, "batch: line_type must be a tuple subclass without extra fields");
        return NULL;
    }
    PyTypeObject *type = (PyTypeObject *)type_arg;
    if (pieces != Py_None && !PyList_Check(pieces)) {
        PyErr_SetString(PyExc_TypeError, "batch: pieces must be a list or None");
        return NULL;
    }
    if (count < 0) {
        PyErr_SetString(PyExc_ValueError, "batch: count cannot be negative");
        return NULL;
    }

    Py_buffer records = {0}, text = {0}, ids = {0};
    int have_text = 0, have_ids = 0;
    PyObject *out = NULL;
    if (PyObject_GetBuffer(records_arg, &records, PyBUF_SIMPLE) < 0)
        return NULL;
    if (pieces == Py_None) {
        if (PyObject_GetBuffer(text_arg, &text, PyBUF_SIMPLE) < 0)
            goto done;
        have_text = 1;
    }
    if (ids_arg != Py_None) {
        if (PyObject_GetBuffer(ids_arg, &ids, PyBUF_SIMPLE) < 0)
            goto done;
        have_ids = 1;
    } else if (!PyLong_Check(mask)) {
        PyErr_SetString(PyExc_TypeError, "batch: mask must be an int when ids is None");
        goto done;
    }
    if ((size_t)count > (size_t)records.len / (RECORD_WORDS * sizeof(uint64_t))) {
        PyErr_SetString(PyExc_ValueError, "batch: more records asked for than the buffer holds");
        goto done;
    }

    out = PyList_New(count);
    if (out == NULL)
        goto done;
    const char *base = have_text ? (const char *)text.buf : NULL;
    const uint64_t text_len = have_text ? (uint64_t)text.len : 0;
    const uint64_t id_count = have_ids ? (uint64_t)ids.len / sizeof(uint32_t) : 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
        uint64_t word[RECORD_WORDS];
        /* The buffer need not be aligned for 64-bit loads. */
        memcpy(word, (const char *)records.buf + (size_t)i * sizeof word, sizeof word);
        const uint64_t number = word[0], start = word[1], end = word[2];
        PyObject *line;
        if (have_text) {
            if (start > end || end > text_len) {
                PyErr_Format(PyExc_ValueError, "batch: record %zd spans bytes %llu to %llu of a text of %llu", i,
                             (unsigned long long)start, (unsigned long long)end, (unsigned long long)text_len);
                goto fail;
            }
            line = PyBytes_FromStringAndSize(base + start, (Py_ssize_t)(end - start));
        } else {
            /* Read afresh: a collection run by an allocation may run code. */
            const uint64_t piece_count = (uint64_t)PyList_GET_SIZE(pieces);
            if (number >= piece_count) {
                PyErr_Format(PyExc_ValueError, "batch: record %zd names line %llu of %llu", i,
                             (unsigned long long)number, (unsigned long long)piece_count);
                goto fail;
            }
            line = PyList_GET_ITEM(pieces, (Py_ssize_t)number);
            Py_INCREF(line);
        }
        if (line == NULL)
            goto fail;
        PyObject *bits;
        if (have_ids) {
            const uint64_t first = word[3], run = word[4];
            if (first > id_count || run > id_count - first) {
                Py_DECREF(line);
                PyErr_Format(PyExc_ValueError, "batch: record %zd names patterns %llu to %llu of %llu", i,
                             (unsigned long long)first, (unsigned long long)(first + run),
                             (unsigned long long)id_count);
                goto fail;
            }
            bits = mask_of((const char *)ids.buf, first, run);
        } else {
            bits = mask;
            Py_INCREF(bits);
        }
        PyObject *number_obj = bits ? PyLong_FromUnsignedLongLong(number) : NULL;
        PyObject *item = number_obj ? type->tp_alloc(type, 3) : NULL;
        if (item == NULL) {
            Py_DECREF(line);
            Py_XDECREF(bits);
            Py_XDECREF(number_obj);
            goto fail;
        }
        PyTuple_SET_ITEM(item, 0, number_obj);
        PyTuple_SET_ITEM(item, 1, line);
        PyTuple_SET_ITEM(item, 2, bits);
        /* An int and a bytes or str can hold no reference cycle, so the
         * collector need not visit the line (it would untrack it itself). */
        PyObject_GC_UnTrack(item);
        PyList_SET_ITEM(out, i, item);
    }
    goto done;

fail:
    Py_CLEAR(out);
done:
    if (have_ids)
        PyBuffer_Release(&ids);
    if (have_text)
        PyBuffer_Release(&text);
    PyBuffer_Release(&records);
    return out;
}

static PyMethodDef methods[] = {
    {"batch", batch, METH_VARARGS, batch_doc},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_lines", "Makes the LineMatch tuples of a batch of lines in C.", -1, methods,
    NULL, NULL, NULL, NULL,
};

PyMODINIT_FUNC PyInit__lines(void)
{
    return PyModule_Create(&module_def);
}
